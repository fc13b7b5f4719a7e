#include "common/unicode_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/cpu_features.h"
#include "common/utf8_validators.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)

// The vector check looks at every byte together with the one before it. Each pair of
// neighbouring bytes is classified by three 16-entry tables, indexed by the high and low
// nibble of the first byte and the high nibble of the second: each entry is the set of faults
// (one bit each) that its nibble is compatible with, so the pair has a fault exactly when the
// three sets share a bit. Nibbles suffice because every rule of the encoding is about the
// lead byte's value and the range its next byte lies in. What pairs cannot see, that the
// third and fourth bytes of a long sequence are continuations, comes from the bytes two and
// three back: there a continuation after a continuation (TWO_CONTINUATIONS) is required,
// elsewhere it is a fault, so that bit is flipped where it is required.
constexpr std::uint8_t TOO_SHORT = 1 << 0;          // lead, then ASCII or another lead
constexpr std::uint8_t TOO_LONG = 1 << 1;           // ASCII, then a continuation
constexpr std::uint8_t OVERLONG_3 = 1 << 2;         // E0 80..9F
constexpr std::uint8_t TOO_LARGE = 1 << 3;          // F4..FF 90..BF
constexpr std::uint8_t SURROGATE = 1 << 4;          // ED A0..BF
constexpr std::uint8_t OVERLONG_2 = 1 << 5;         // C0..C1, then a continuation
constexpr std::uint8_t TOO_LARGE_1000 = 1 << 6;     // F5..FF 80..8F
constexpr std::uint8_t OVERLONG_4 = 1 << 6;         // F0 80..8F (never with the one above)
constexpr std::uint8_t TWO_CONTINUATIONS = 1 << 7;  // a continuation, then another

// Fault sets by the high nibble of the first byte of a pair.
constexpr std::array<std::uint8_t, 16> FIRST_HIGH = {
    // 0_______: ASCII
    TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
    // 10______: continuation
    TWO_CONTINUATIONS, TWO_CONTINUATIONS, TWO_CONTINUATIONS, TWO_CONTINUATIONS,
    // 1100____, 1101____: lead of two bytes
    TOO_SHORT | OVERLONG_2, TOO_SHORT,
    // 1110____: lead of three bytes
    TOO_SHORT | OVERLONG_3 | SURROGATE,
    // 1111____: lead of four bytes, or of none
    TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4};

// By the low nibble of the first byte; faults that do not depend on it are always allowed.
constexpr std::uint8_t ANY_LOW = TOO_SHORT | TOO_LONG | TWO_CONTINUATIONS;
constexpr std::uint8_t ABOVE_F4 = TOO_LARGE | TOO_LARGE_1000;
constexpr std::array<std::uint8_t, 16> FIRST_LOW = {
    ANY_LOW | OVERLONG_2 | OVERLONG_3 | OVERLONG_4,  // ____0000: C0, E0, F0
    ANY_LOW | OVERLONG_2,                            // ____0001: C1
    ANY_LOW,
    ANY_LOW,
    ANY_LOW | TOO_LARGE,  // ____0100: F4
    ANY_LOW | ABOVE_F4,
    ANY_LOW | ABOVE_F4,
    ANY_LOW | ABOVE_F4,
    ANY_LOW | ABOVE_F4,
    ANY_LOW | ABOVE_F4,
    ANY_LOW | ABOVE_F4,
    ANY_LOW | ABOVE_F4,
    ANY_LOW | ABOVE_F4,
    ANY_LOW | ABOVE_F4 | SURROGATE,  // ____1101: ED
    ANY_LOW | ABOVE_F4,
    ANY_LOW | ABOVE_F4};

// By the high nibble of the second byte.
constexpr std::uint8_t CONTINUATION = TOO_LONG | OVERLONG_2 | TWO_CONTINUATIONS;
constexpr std::array<std::uint8_t, 16> SECOND_HIGH = {
    // ________ 0_______
    TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
    CONTINUATION | OVERLONG_3 | OVERLONG_4 | TOO_LARGE_1000,  // ________ 1000____
    CONTINUATION | OVERLONG_3 | TOO_LARGE,                    // ________ 1001____
    CONTINUATION | SURROGATE | TOO_LARGE,                     // ________ 101_____
    CONTINUATION | SURROGATE | TOO_LARGE,
    // ________ 11______
    TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT};

struct Avx2Utf8Check {
  __m256i faults;
  __m256i previous;    // the 32 bytes before the ones being checked
  __m256i incomplete;  // non-zero where the block before ends inside a sequence
};

template <int N>
[[gnu::target("avx2")]] __m256i bytes_back(__m256i input, __m256i previous) {
  // alignr shifts within 16-byte lanes: pair each lane with the one before it.
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

[[gnu::target("avx2")]] __m256i look_up(const std::array<std::uint8_t, 16>& table,
                                        __m256i nibbles) {
  const __m256i in_both_lanes =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
  return _mm256_shuffle_epi8(in_both_lanes, nibbles);
}

[[gnu::target("avx2")]] __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

[[gnu::target("avx2")]] void check_vector(Avx2Utf8Check& check, __m256i input) {
  const __m256i prev1 = bytes_back<1>(input, check.previous);
  const __m256i pair_faults = _mm256_and_si256(
      _mm256_and_si256(look_up(FIRST_HIGH, high_nibbles(prev1)),
                       look_up(FIRST_LOW, _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
      look_up(SECOND_HIGH, high_nibbles(input)));

  // Saturating subtraction leaves the top bit set only for E0..FF two back (a lead of three
  // or four bytes) and F0..FF three back.
  const __m256i third_byte =
      _mm256_subs_epu8(bytes_back<2>(input, check.previous), _mm256_set1_epi8(0xE0 - 0x80));
  const __m256i fourth_byte =
      _mm256_subs_epu8(bytes_back<3>(input, check.previous), _mm256_set1_epi8(0xF0 - 0x80));
  const __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third_byte, fourth_byte),
                                                 _mm256_set1_epi8(static_cast<char>(0x80)));
  check.faults = _mm256_or_si256(check.faults, _mm256_xor_si256(must_continue, pair_faults));
  check.previous = input;
}

[[gnu::target("avx2")]] void check_block(Avx2Utf8Check& check, const char* block) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  check_vector(check, first);
  check_vector(check, second);
  // A lead in the last three bytes whose sequence needs more bytes than are left.
  const __m256i last_allowed =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                       static_cast<char>(0xDF), static_cast<char>(0xBF));
  check.incomplete = _mm256_subs_epu8(second, last_allowed);
}

// All-ASCII stretches are skipped after one OR over them. Short stretches would pay: in
// replies where short runs of other text come every hundred bytes or so, whether 64 bytes are
// all ASCII is a coin toss, and the mispredicted branch then costs more than checking them.
// At 512 bytes the branch is predictable in such replies and ASCII text still goes at the
// speed of memory.
constexpr std::size_t ASCII_STRETCH = 512;

[[gnu::target("avx2")]] bool is_valid_utf8_avx2(std::string_view bytes) {
  Avx2Utf8Check check{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= ASCII_STRETCH; p += ASCII_STRETCH, left -= ASCII_STRETCH) {
    __m256i any_high_bit = _mm256_setzero_si256();
    for (std::size_t k = 0; k < ASCII_STRETCH; k += 32) {
      any_high_bit = _mm256_or_si256(any_high_bit,
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k)));
    }
    if (_mm256_movemask_epi8(any_high_bit) != 0) {
      for (std::size_t k = 0; k < ASCII_STRETCH; k += 64) check_block(check, p + k);
      continue;
    }
    // Only a sequence left open before the stretch can be wrong.
    check.faults = _mm256_or_si256(check.faults, check.incomplete);
    check.incomplete = _mm256_setzero_si256();
    check.previous = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + ASCII_STRETCH - 32));
  }
  for (; left >= 64; p += 64, left -= 64) check_block(check, p);
  if (left > 0) {
    // The tail goes through the same check from a copy padded with NUL bytes rather than with
    // loads past the end of the input. NUL is ASCII: valid text stays valid, and a sequence
    // the input leaves open is cut short by it as by the end.
    char tail[64] = {};
    std::memcpy(tail, p, left);
    check_block(check, tail);
  }
  const __m256i faults = _mm256_or_si256(check.faults, check.incomplete);
  return _mm256_testz_si256(faults, faults) != 0;
}

#endif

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

std::optional<bool> is_valid_utf8_vectorised(std::string_view bytes) {
#if defined(__x86_64__)
  if (cpu_has_avx2()) return is_valid_utf8_avx2(bytes);
#endif
  static_cast<void>(bytes);
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
  if (const std::optional<bool> answer = is_valid_utf8_vectorised(bytes)) return *answer;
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
