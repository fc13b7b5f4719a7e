#include "common/unicode_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/scan_kernels.h"

namespace velquoran {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 when the bytes there are
// ill-formed. `maximal_subpart` receives how many bytes form the longest prefix of a
// valid sequence (at least 1), which is what a lossy decoder replaces as one unit.
std::size_t valid_sequence_length(std::string_view s, std::size_t i, std::size_t* maximal_subpart,
                                  char32_t* code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  *maximal_subpart = 1;
  if (b0 < 0x80) {
    if (code_point) *code_point = b0;
    return 1;
  }
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t b = byte(i + k);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    *maximal_subpart = k + 1;
  }
  if (code_point) *code_point = cp;
  return need + 1;
}

}  // namespace

bool is_valid_utf8_portable(std::string_view bytes) {
  std::size_t i = 0;
  std::size_t subpart;
  while (i < bytes.size()) {
    // ASCII runs are the common case: skip them eight bytes at a time, then byte by byte,
    // without the full decoder.
    while (bytes.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      const std::uint64_t high_bits = word & 0x8080'8080'8080'8080ULL;
      if (high_bits != 0) {
        // Straight to the first byte that is not ASCII, which starts a sequence in text that
        // is valid so far.
        if constexpr (std::endian::native == std::endian::little) {
          i += static_cast<std::size_t>(std::countr_zero(high_bits)) / 8;
        }
        break;
      }
      i += 8;
    }
    if (i == bytes.size()) break;
    const std::uint8_t b0 = static_cast<std::uint8_t>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Two-byte forms and the three-byte forms with no restricted second byte (CJK among
    // them) take the short way; the rest goes through the full check.
    const std::size_t left = bytes.size() - i;
    const auto continuation = [&](std::size_t k) {
      return (static_cast<std::uint8_t>(bytes[i + k]) & 0xC0) == 0x80;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && continuation(1)) {
      i += 2;
      continue;
    }
    if (((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) && left >= 3 && continuation(1) &&
        continuation(2)) {
      i += 3;
      continue;
    }
    const std::size_t n = valid_sequence_length(bytes, i, &subpart, nullptr);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_valid_utf8(std::string_view bytes) {
  if (const std::optional<bool> answer = scan::is_valid_utf8_in_steps(bytes)) return *answer;
  return is_valid_utf8_portable(bytes);
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t subpart;
  char32_t cp = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = valid_sequence_length(text, begin, &subpart, &cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = valid_sequence_length(text, start, &subpart, &cp);
    if (n != end - start || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string decode_utf8_lossy(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  std::size_t i = 0;
  std::size_t subpart;
  while (i < bytes.size()) {
    const std::size_t n = valid_sequence_length(bytes, i, &subpart, nullptr);
    if (n == 0) {
      out += REPLACEMENT;
      i += subpart;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace velquoran
