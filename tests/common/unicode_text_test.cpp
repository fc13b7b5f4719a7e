#include "common/unicode_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/scan_kernels.h"

namespace velquoran {

namespace {

// Well-formed UTF-8 by its definition, one code point at a time: the lead byte gives the
// length, every further byte is 10xxxxxx, and the code point needs exactly that length and is
// neither a surrogate nor above U+10FFFF.
bool is_valid_utf8_by_definition(std::string_view text) {
  static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length;
    char32_t code_point;
    if (lead < 0x80) {
      length = 1;
      code_point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code_point = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < SMALLEST[length] || (code_point >= 0xD800 && code_point <= 0xDFFF) ||
        code_point > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (!out.empty()) out += ' ';
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0x0F];
  }
  return out;
}

// Empty when every path of is_valid_utf8 gives the definition's answer; otherwise what each
// said, for a failure message.
std::string disagreement(std::string_view text) {
  const bool expected = is_valid_utf8_by_definition(text);
  const bool chosen = is_valid_utf8(text);
  const bool portable = is_valid_utf8_portable(text);
  const std::optional<bool> vectorised = scan::is_valid_utf8_in_steps(text);
  if (chosen == expected && portable == expected && vectorised.value_or(expected) == expected) {
    return "";
  }
  const auto said = [](bool valid) { return valid ? "valid" : "invalid"; };
  std::string out = std::string("definition ") + said(expected) + ", is_valid_utf8 " +
                    said(chosen) + ", portable " + said(portable);
  if (vectorised) out += std::string(", vectorised ") + said(*vectorised);
  return out + " on " + std::to_string(text.size()) + " bytes: " + hex(text);
}

// Valid text of exactly `length` bytes; non-ASCII unless `ascii_only`, with characters of
// every length so that blocks end inside them.
std::string background(std::size_t length, bool ascii_only) {
  static constexpr std::array<std::string_view, 5> CHARACTERS = {"中", "é", "\xF0\x9F\x98\x80", "x",
                                                                 "\xEF\xBF\xBD"};
  std::string out;
  for (std::size_t k = 0; out.size() < length; ++k) {
    const std::string_view next = CHARACTERS[k % CHARACTERS.size()];
    out += !ascii_only && out.size() + next.size() <= length ? next : "a";
  }
  return out;
}

void expect_vector_path_where_available() {
#if defined(__x86_64__)
  // Without this the comparisons would quietly cover the portable path alone; every x86-64
  // processor has the SSE2 the vector steps use.
  ASSERT_TRUE(scan::is_valid_utf8_in_steps("").has_value());
#endif
}

}  // namespace

TEST(UnicodeText, ValidatesUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"中文 ok", true},
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC0\xAF", false},          // overlong solidus
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE4\xB8", false},          // truncated
      {"\xFF", false},
      {"a\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

// However a text arrives, in two pieces or in three, checking it piece by piece gives the
// answer for the whole: every cut falls before, inside or after a sequence of each length,
// valid or not.
TEST(UnicodeText, TrimsEveryUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\n\r\v\f45\xE3\x80\x80"), "45");  // ideographic space
  EXPECT_EQ(trim_white_space("\xC2\x85\xC2\xA0x y\xE2\x80\xA8\xE2\x80\x8A"), "x y");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
  // U+200B ZERO WIDTH SPACE and U+FEFF are not White_Space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  EXPECT_EQ(trim_white_space("中"), "中");
}

TEST(UnicodeText, LossyDecodingReplacesMaximalSubparts) {
  const std::string R = "\xEF\xBF\xBD";
  EXPECT_EQ(decode_utf8_lossy("ok 中"), "ok 中");
  EXPECT_EQ(decode_utf8_lossy("a\xFF"
                              "b"),
            "a" + R + "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(decode_utf8_lossy("\xE4\xB8"
                              "x"),
            R + "x");
  // Each byte of a surrogate encoding is its own maximal subpart.
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), R + R + R);
  EXPECT_EQ(decode_utf8_lossy("\xF0\x9F\x98"), R);
  EXPECT_EQ(decode_utf8_lossy("\xC0\xAF"), R + R);
}

// Every boundary between the classes of sequences, valid and not, at every offset across the
// first blocks, so across each step from one block to the next and the end of the text.
TEST(UnicodeText, ValidatorPathsAgreeOnSequenceBoundariesAtEveryOffset) {
  expect_vector_path_where_available();
  const std::string_view sequences[] = {"\x00",
                                        "\x7F",  // ASCII
                                        "\x80",
                                        "\xBF",
                                        "\x80\x80",
                                        "\xBF\xBF\xBF",  // stray continuations
                                        "\xC0\x80",
                                        "\xC0\xAF",
                                        "\xC1\xBF",  // overlong, two bytes
                                        "\xC2\x80",
                                        "\xDF\xBF",
                                        "\xC2",
                                        "\xDF",
                                        "\xC2\x7F",
                                        "\xC2\xC0",
                                        "\xC2\x80\x80",
                                        "\xE0\x80\x80",
                                        "\xE0\x9F\xBF",  // overlong, three bytes
                                        "\xE0\xA0\x80",
                                        "\xE1\x80\x80",
                                        "\xEC\xBF\xBF",
                                        "\xED\x80\x80",
                                        "\xED\x9F\xBF",
                                        "\xED\xA0\x80",
                                        "\xED\xBF\xBF",  // surrogates
                                        "\xEE\x80\x80",
                                        "\xEF\xBF\xBF",
                                        "\xE0\xA0",
                                        "\xEF\xBF",
                                        "\xE4",
                                        "\xE4\xB8\x41",
                                        "\xE4\x41\xAD",
                                        "\xE4\xB8\xAD\x80",
                                        "\xE4\xC2\x80",
                                        "\xF0\x80\x80\x80",
                                        "\xF0\x8F\xBF\xBF",  // overlong, four bytes
                                        "\xF0\x90\x80\x80",
                                        "\xF1\x80\x80\x80",
                                        "\xF3\xBF\xBF\xBF",
                                        "\xF4\x80\x80\x80",
                                        "\xF4\x8F\xBF\xBF",
                                        "\xF4\x90\x80\x80",
                                        "\xF4\xBF\xBF\xBF",  // above U+10FFFF
                                        "\xF5\x80\x80\x80",
                                        "\xF7\xBF\xBF\xBF",
                                        "\xF8\x88\x80\x80\x80",
                                        "\xFE",
                                        "\xFF",
                                        "\xF0\x90\x80",
                                        "\xF0\x90",
                                        "\xF4\x8F\xBF",
                                        "\xF0",
                                        "\xF0\x90\x80\x41",
                                        "\xF0\x90\x41\x80",
                                        "\xF0\x9F\x98\x80\x80"};
  // Also across 512 bytes, where a stretch of ASCII may follow, which the vector path skips.
  std::vector<std::size_t> offsets;
  for (std::size_t offset = 0; offset <= 70; ++offset) offsets.push_back(offset);
  for (std::size_t offset = 500; offset <= 520; ++offset) offsets.push_back(offset);
  for (const bool ascii_around : {true, false}) {
    for (const std::size_t after : {0, 70, 600}) {
      const std::string suffix = background(after, ascii_around);
      for (const std::size_t offset : offsets) {
        const std::string prefix = background(offset, ascii_around);
        for (const std::string_view sequence : sequences) {
          const std::string text = prefix + std::string(sequence) + suffix;
          ASSERT_EQ(disagreement(text), "");
        }
      }
    }
  }
}

// The vector path classifies pairs of neighbouring bytes: try every pair across the middle of
// a vector and across two blocks, followed by what completes a sequence of each length.
TEST(UnicodeText, ValidatorPathsAgreeOnEveryPairOfBytes) {
  expect_vector_path_where_available();
  const std::string_view followers[] = {"", "A", "\x80", "\x80\xBF"};
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      const std::string pair{static_cast<char>(first), static_cast<char>(second)};
      for (const std::string_view follower : followers) {
        ASSERT_EQ(disagreement(std::string(31, 'a') + pair + std::string(follower)), "");
        ASSERT_EQ(disagreement(background(63, false) + pair + std::string(follower) +
                               std::string(64, 'a')),
                  "");
      }
    }
  }
}

// Valid text with a few random bytes changed, inserted or dropped, at random lengths, with
// stretches of ASCII between characters of every length.
TEST(UnicodeText, ValidatorPathsAgreeOnMutatedText) {
  expect_vector_path_where_available();
  std::mt19937_64 random(20240611);
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto append_code_point = [](std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  // Bytes at the edges of the classes, more likely to land on a mistake than any byte.
  static constexpr std::uint8_t EDGE_BYTES[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                                0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED,
                                                0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFF};
  std::size_t valid_count = 0;
  std::size_t invalid_count = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const std::size_t length = below(1500);
    while (text.size() < length) {
      switch (below(7)) {
        case 0:
          append_code_point(text, 0x80 + below(0x800 - 0x80));
          break;
        case 1: {
          char32_t c = 0x800 + below(0x10000 - 0x800);
          if (c >= 0xD800 && c <= 0xDFFF) c -= 0x800;
          append_code_point(text, c);
          break;
        }
        case 2:
          append_code_point(text, 0x10000 + below(0x110000 - 0x10000));
          break;
        case 3:  // a run of ASCII, at times long enough to be skipped whole
          text.append(below(2) == 0 ? below(1100) : below(40), 'a');
          break;
        default:
          append_code_point(text, below(0x80));
          break;
      }
    }
    const std::size_t mutations = below(4);
    for (std::size_t m = 0; m < mutations && !text.empty(); ++m) {
      const std::size_t at = below(text.size());
      const char byte =
          static_cast<char>(below(2) == 0 ? EDGE_BYTES[below(std::size(EDGE_BYTES))] : below(256));
      switch (below(4)) {
        case 0:
          text[at] = byte;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
          break;
        case 2:
          text.erase(at, 1);
          break;
        default:
          text.resize(at);
          break;
      }
    }
    ASSERT_EQ(disagreement(text), "");
    ++(is_valid_utf8_by_definition(text) ? valid_count : invalid_count);
  }
  // Both answers must be well represented for the comparison to mean anything.
  EXPECT_GT(valid_count, 800u);
  EXPECT_GT(invalid_count, 800u);
}

}  // namespace velquoran
