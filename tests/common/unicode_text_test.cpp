#include "common/unicode_text.h"

#include <gtest/gtest.h>

TEST(UnicodeText, ValidatesUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"中文 ok", true},
      {"\xF0\x9F\x98\x80", true},         // U+1F600
      {"\xC0\xAF", false},                // overlong solidus
      {"\xED\xA0\x80", false},            // surrogate
      {"\xF4\x90\x80\x80", false},        // above U+10FFFF
      {"\xE4\xB8", false},                // truncated
      {"\xFF", false},
      {"a\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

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
  EXPECT_EQ(decode_utf8_lossy("a\xFF" "b"), "a" + R + "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(decode_utf8_lossy("\xE4\xB8" "x"), R + "x");
  // Each byte of a surrogate encoding is its own maximal subpart.
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), R + R + R);
  EXPECT_EQ(decode_utf8_lossy("\xF0\x9F\x98"), R);
  EXPECT_EQ(decode_utf8_lossy("\xC0\xAF"), R + R);
}
