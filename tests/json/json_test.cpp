/*
 * Checks the JSON reader and its compact, pretty and coloured writers against exact texts, values
 * and error messages. Most tests send text through read_ok, which turns a parse error into a test
 * failure, and then compare the resulting JsonValue or what a writer makes of it. Tests of refused
 * text call the parsers directly and compare the whole message, including line and column, so any
 * change of wording or stopping point shows up here. A parsed object has its members in key order
 * with repeats merged, while parse_json_object_members keeps the top-level members as the text has
 * them. The tests share only constants and small helpers, so they can run in any order.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <variant>

#include "json/json_number.h"

namespace velquoran {

namespace {

// Parses text that a test expects to be valid. A parse error is recorded as a failure but doesn't
// stop the test: the caller gets a null value and its own comparison then runs against that.
JsonValue read_ok(std::string_view text) {
  auto value = parse_json(text);
  // The streamed operands are evaluated only when the expectation fails, so error() isn't called
  // on a successful result.
  EXPECT_TRUE(value.has_value()) << text << " -> " << value.error();
  return value ? *value : JsonValue();
}

// Builds the innermost array empty, so depth 2 gives "[[]]". This is also exactly its compact
// form, which lets a test compare output with input.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

TEST(JsonNumbers, ReadAndWrittenBack) {
  struct Case {
    std::string text;
    std::string written;
  };
  // A fraction or an exponent makes the number a double, and a whole double keeps ".0" so that it
  // doesn't look like an integer: "1e2" comes back as "100.0", "100" as "100". The rows also pin
  // where plain notation ends: 1e15 is written out but 1e16 becomes "1e+16", and 0.00001 is
  // written out but 0.000001 becomes "1e-6".
  const Case cases[] = {
      {"0", "0"},
      {"100", "100"},
      {"-5", "-5"},
      {"1.50", "1.5"},
      {"1e2", "100.0"},
      {"1E2", "100.0"},
      {"0.0", "0.0"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"12.34", "12.34"},
      {"123.456e1", "1234.56"},
      {"0.001", "0.001"},
      {"0.00001", "0.00001"},
      {"2.5e-5", "0.000025"},
      {"0.000001", "1e-6"},
      {"0.0000001", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"1.2345e300", "1.2345e+300"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"0.1", "0.1"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"12345678901234567890123", "1.2345678901234568e+22"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      // Too small for a double: zero, keeping the sign.
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0.000000000000000000000000000000000000000000000000001e-300", "0.0"},
      // Many digits that still fit once the exponent is applied.
      {"1" + std::string(400, '0') + "e-399", "10.0"},
  };
  for (const Case& c : cases) {
    // Layout doesn't affect a lone scalar, so both writers must give the same text.
    EXPECT_EQ(to_pretty_json(read_ok(c.text)), c.written) << c.text;
    EXPECT_EQ(to_compact_json(read_ok(c.text)), c.written) << c.text;
  }
}

// Integers too wide for 64 bits take a path of their own to a double: it must round as from_chars
// does, ties (a value halfway between two doubles) included, on either side of 38 digits.
TEST(JsonNumbers, WideIntegersRoundAsFromChars) {
  // 128-bit integers are a compiler extension; __extension__ keeps pedantic builds from warning
  // about the type.
  __extension__ using Unsigned128 = unsigned __int128;
  // Takes digits from the low end and puts each at the front. The loop body runs before its test,
  // so 0 gives "0" and not an empty string.
  const auto decimal = [](Unsigned128 value) {
    std::string text;
    do {
      text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
      value /= 10;
    } while (value != 0);
    return text;
  };
  // Fixed edge cases: both zeros, the largest 38-digit number and its successor with 39 digits,
  // the largest unsigned 128-bit value (2^128 - 1), and a negative number. The generated texts are
  // added behind them.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "99999999999999999999999999999999999999",
                                    "100000000000000000000000000000000000000",
                                    "340282366920938463463374607431768211455",
                                    "-123456789012345678901234"};
  // The constant seed gives the same numbers on each run, so a failure can be reproduced.
  std::mt19937_64 random(12);
  // With a significand from 2^52 up to 2^53 - 1, a shift of 11 gives values from 2^63 and a shift
  // of 74 stays below 2^127. The sum below therefore can't overflow 128 bits.
  for (int k = 11; k <= 74; ++k) {
    for (int round = 0; round < 200; ++round) {
      // A 53-bit significand, shifted: +2^(k-1) lies halfway to the next double.
      const Unsigned128 significand = (random() >> 11) | (std::uint64_t{1} << 52);
      // Neighbouring doubles in this range are 2^k apart. For k = 11 the step is 2048, so adding
      // 1024 lands exactly between two of them.
      const Unsigned128 halfway = (significand << k) + (Unsigned128{1} << (k - 1));
      // One below the middle must round down and one above must round up, while the middle itself
      // goes to the even significand. A conversion that drops low bits too early would confuse the
      // three.
      for (const Unsigned128 value : {halfway - 1, halfway, halfway + 1}) {
        texts.push_back(decimal(value));
      }
    }
  }
  for (int round = 0; round < 2000; ++round) {
    // The first digit is 1 to 9, so the text has no leading zero and its length is its true digit
    // count.
    std::string text(1, static_cast<char>('1' + random() % 9));
    // Gives 20 to 40 digits, which reaches past what 128 bits can hold.
    const std::size_t size = 20 + random() % 21;
    while (text.size() < size) text += static_cast<char>('0' + random() % 10);
    // Odd rounds get a minus sign, so both signs are covered equally.
    texts.push_back(round % 2 == 0 ? text : "-" + text);
  }
  for (const std::string& text : texts) {
    double expected = 0;
    // from_chars is the reference. The assertion makes sure it accepted the text before its result
    // is used as the expected value.
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), expected).ec, std::errc());
    const std::optional<double> read = read_decimal_double(text);
    ASSERT_TRUE(read.has_value()) << text;
    // Compares the bytes because == treats 0.0 and -0.0 as equal, and "-0" in the list must keep
    // its sign.
    EXPECT_EQ(std::memcmp(&*read, &expected, sizeof expected), 0)
        << text << ": " << *read << " != " << expected;
  }
}

// The kind follows from the spelling and the range: unsigned for non-negative integers up to 2^64
// - 1, signed for negative ones down to -2^63, and double for the rest. "1.0" and "1e0" are
// doubles although their value is whole.
TEST(JsonNumbers, KeepTheirKind) {
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(read_ok("18446744073709551615").data));
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(read_ok("0").data));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(read_ok("-9223372036854775808").data));
  EXPECT_TRUE(std::holds_alternative<double>(read_ok("18446744073709551616").data));
  EXPECT_TRUE(std::holds_alternative<double>(read_ok("1.0").data));
  EXPECT_TRUE(std::holds_alternative<double>(read_ok("1e0").data));
  // Neither integer kind can hold a negative zero, so "-0" has to become a double to keep its
  // sign.
  const JsonValue minus_zero = read_ok("-0");
  // Must stop the test on a mismatch, since std::get on the wrong alternative throws.
  ASSERT_TRUE(std::holds_alternative<double>(minus_zero.data));
  EXPECT_TRUE(std::signbit(std::get<double>(minus_zero.data)));
  // Built by the program, a non-negative signed number lands in the unsigned kind.
  EXPECT_EQ(JsonValue(std::int64_t{7}), JsonValue(std::uint64_t{7}));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(JsonValue(std::int64_t{-7}).data));
}

// JSON has no spelling for infinity or NaN. The array shows that such elements keep their place as
// null, so the element count doesn't change.
TEST(JsonNumbers, NonFiniteIsWrittenAsNull) {
  EXPECT_EQ(to_compact_json(JsonValue(JsonArray{std::numeric_limits<double>::infinity(),
                                                std::numeric_limits<double>::quiet_NaN()})),
            "[null,null]");
}

TEST(JsonReading, ErrorsNameReasonAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The column is the count of bytes read on the line, the offending one included: in "trux" the x
  // is byte 4. When the text simply ends, it is the number of bytes before the end, so "[1,2"
  // reports 4 and empty text reports 0. For a number out of range it is the last byte of the
  // number, as in "1e400" with column 5.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{x}", "key must be a string at line 1 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"True", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{\"a\":-1e400}", "number out of range at line 1 column 11"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      // Only space, tab, line feed and carriage return surround a value.
      {"\f1", "expected value at line 1 column 1"},
      {"1\xC2\xA0", "trailing characters at line 1 column 2"},
      // Lines count from 1; the column restarts after each line feed.
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"{\r\n\"a\": 1\n", "EOF while parsing an object at line 3 column 0"},
  };
  for (const Case& c : cases) {
    const auto result = parse_json(c.text);
    // Text that parses has no error to compare, so the test ends here and the remaining rows
    // aren't tried.
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.message) << c.text;
  }
}

// Where the reader stops in these situations, and the neighbours whose messages stay as they are.
TEST(JsonReading, MessagesAtTheEdges) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Exponent rows: in "1e99999999999" nine digits still fit in 32 bits and the tenth passes
  // 2147483647, which gives column 2 + 10 = 12. Leading zeros are read but don't count towards the
  // limit, so "0.4e00669999999999999" stops at column 4 + 2 + 10 = 16. For short hex escapes the
  // number of bytes left decides: "12G" followed by the end is EOF, but with a quote as fourth
  // byte the G is an invalid escape.
  const Case cases[] = {
      // A low surrogate with no high one before it.
      {"[\"\\udc41\"]", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      // Fewer than four bytes after "\u" are the end of the string, whatever they hold.
      {"\"\\u12\n", "EOF while parsing a string at line 2 column 0"},
      {"\"\\u", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12G", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uD800\\u12", "EOF while parsing a string at line 1 column 11"},
      {"\"\\u12G\"", "invalid escape at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uD800\\uDCx0\"", "invalid escape at line 1 column 12"},
      // The byte where reading fails counts as read: a line feed there starts the next line.
      {"[\"a\nb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[nul\n]", "expected ident at line 2 column 0"},
      {"[1e\n]", "invalid number at line 2 column 0"},
      {"\"\\ud800\\\n", "unexpected end of hex escape at line 2 column 0"},
      {"\"a\t\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[1\nx]", "expected `,` or `]` at line 2 column 1"},
      {"\"\\uD800\n", "unexpected end of hex escape at line 2 column 0"},
      // The end right after a comma wants a value, in an object as in an array.
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,  ", "EOF while parsing a value at line 1 column 9"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 ", "EOF while parsing an object at line 1 column 7"},
      {"{ ", "EOF while parsing an object at line 1 column 2"},
      // An exponent past the 32-bit range with a non-zero value stops at the digit that passed.
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"0.4e00669999999999999", "number out of range at line 1 column 16"},
      {"-1e+99999999999", "number out of range at line 1 column 14"},
      {"[0.001e2147483648]", "number out of range at line 1 column 17"},
      {"1e2147483647", "number out of range at line 1 column 12"},
      {"1e400", "number out of range at line 1 column 5"},
  };
  for (const Case& c : cases) {
    const auto result = parse_json(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.message) << c.text;
  }
  // A zero, or a power below zero, reads all its digits and is zero.
  for (const std::string_view zero :
       {"0e99999999999", "0.000e+99999999999", "1e-99999999999", "-0.4e-00669999999999999"}) {
    const auto value = parse_json(zero);
    ASSERT_TRUE(value.has_value()) << zero;
    // These zeros must be doubles even when the digits are a bare 0, because the text has an
    // exponent.
    const double* d = std::get_if<double>(&value->data);
    ASSERT_NE(d, nullptr) << zero;
    EXPECT_EQ(*d, 0.0) << zero;
    // The comparison with 0.0 above also holds for -0.0, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(*d), zero.front() == '-') << zero;
  }
}

TEST(JsonReading, NestingStopsAt127Levels) {
  // The deepest permitted nesting must survive both reading and writing.
  const JsonValue deepest = read_ok(nested_arrays(JSON_MAX_DEPTH));
  EXPECT_EQ(to_compact_json(deepest), nested_arrays(JSON_MAX_DEPTH));
  // The error comes at the bracket that opens level 128, hence column 128.
  EXPECT_EQ(parse_json(nested_arrays(JSON_MAX_DEPTH + 1)).error(),
            "recursion limit exceeded at line 1 column 128");
  // With no closing brackets the message is the same, so the depth is checked as a level opens and
  // before the missing end is noticed.
  EXPECT_EQ(parse_json(std::string(128, '[')).error(),
            "recursion limit exceeded at line 1 column 128");

  std::string objects;
  // Each level adds five bytes, which the column worked out below relies on.
  for (std::size_t i = 0; i < JSON_MAX_DEPTH; ++i) objects += "{\"k\":";
  objects += "1" + std::string(JSON_MAX_DEPTH, '}');
  EXPECT_EQ(to_compact_json(read_ok(objects)), objects);
  // Arrays and objects share one depth count: a single array around the deepest object is already
  // one level too many. The bracket takes 1 byte and 126 objects take 630, so the brace of the
  // last object is at column 632.
  const std::string too_deep = "[" + objects + "]";
  EXPECT_EQ(parse_json(too_deep).error(), "recursion limit exceeded at line 1 column 632");
}

TEST(JsonReading, WhiteSpaceAroundAndInside) {
  // Covers the four white space bytes before, between and after tokens, including between a key
  // and its colon.
  EXPECT_EQ(read_ok(" \t\r\n[ 1 , {\n\"a\" :\ttrue } ]\n "),
            JsonValue(JsonArray{std::uint64_t{1}, JsonObject{{{"a", true}}}}));
  EXPECT_EQ(read_ok("null"), JsonValue());
  EXPECT_EQ(read_ok("false"), JsonValue(false));
}

TEST(JsonObjects, MembersComeInKeyOrderAndTheLastRepeatWins) {
  // "code" is given twice, first as 0 and last as 1. One member remains, with the later value, and
  // the nested object is sorted by the same rule.
  const JsonValue value = read_ok(R"({"msg":"ok","code":0,"data":{"z":1,"a":2},"code":1})");
  ASSERT_TRUE(value.is_object());
  const auto& members = value.as_object()->members;
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "code");
  EXPECT_EQ(members[0].value, JsonValue(std::uint64_t{1}));
  EXPECT_EQ(members[1].key, "data");
  EXPECT_EQ(members[2].key, "msg");
  EXPECT_EQ(to_compact_json(value), R"({"code":1,"data":{"a":2,"z":1},"msg":"ok"})");

  // Bytes compare unsigned: non-ASCII keys follow ASCII ones; a prefix comes first.
  EXPECT_EQ(to_compact_json(read_ok(R"({"é":1,"ab":2,"z":3,"a":4,"":5})")),
            R"({"":5,"a":4,"ab":2,"z":3,"é":1})");

  // Runs of repeats, in and out of order.
  EXPECT_EQ(to_compact_json(read_ok(R"({"b":1,"a":1,"b":2,"a":2,"b":3,"c":0,"a":3})")),
            R"({"a":3,"b":3,"c":0})");
  // Adjacent repeats that make up the whole object collapse to one member.
  EXPECT_EQ(to_compact_json(read_ok(R"({"a":1,"a":2})")), R"({"a":2})");
}

TEST(JsonObjects, LookupByExactKey) {
  // The keys differ only in case and hold different values, so a lookup that ignored case could
  // return 1 instead of "6873".
  const JsonValue value = read_ok(R"({"Port":1,"port":"6873"})");
  // Stops the test on null, as the next line dereferences the result.
  ASSERT_NE(value.find_member("port"), nullptr);
  EXPECT_EQ(*value.find_member("port"), JsonValue("6873"));
  EXPECT_EQ(value.find_member("PORT"), nullptr);
  // Asking a value that isn't an object gives null, the same answer as for an absent key.
  EXPECT_EQ(read_ok("[1]").find_member("port"), nullptr);
}

TEST(JsonObjectMembers, KeepTextOrderRepeatsAndKeyPositions) {
  // Unlike parse_json, this keeps both "vip" members, each with its own position, so a caller can
  // notice a repeat and say where it is.
  const auto members = parse_json_object_members(
      " {\"vip\": [1],\n  \"noVip\": {\"b\":1,\"a\":2},\n\"vip\":\"x\"} ");
  ASSERT_TRUE(members.has_value()) << members.error();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "vip");
  EXPECT_EQ((*members)[0].value, JsonValue(JsonArray{std::uint64_t{1}}));
  EXPECT_EQ((*members)[0].line, 1u);
  // The column is that of the key's closing quote: a space, a brace and the five bytes of "vip"
  // with its quotes make 7.
  EXPECT_EQ((*members)[0].column, 7u);
  EXPECT_EQ((*members)[1].key, "noVip");
  // Only the outermost object keeps text order; objects inside a member are sorted as usual.
  EXPECT_EQ(to_compact_json((*members)[1].value), R"({"a":2,"b":1})");
  EXPECT_EQ((*members)[1].line, 2u);
  EXPECT_EQ((*members)[1].column, 9u);
  EXPECT_EQ((*members)[2].key, "vip");
  EXPECT_EQ((*members)[2].value, JsonValue("x"));
  EXPECT_EQ((*members)[2].line, 3u);
  EXPECT_EQ((*members)[2].column, 5u);

  EXPECT_TRUE(parse_json_object_members("{}")->empty());
}

TEST(JsonObjectMembers, RefusesWhatIsNotOneObject) {
  // The position is that of the first byte that isn't white space, here the bracket after two
  // spaces.
  EXPECT_EQ(parse_json_object_members("  [1]").error(), "expected an object at line 1 column 3");
  EXPECT_EQ(parse_json_object_members("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse_json_object_members("{\"a\":1} x").error(),
            "trailing characters at line 1 column 9");
  EXPECT_EQ(parse_json_object_members("{\"a\":[}").error(), "expected value at line 1 column 7");
  // The outer object counts as a level too, so 127 arrays inside it are one too many. Its five
  // bytes plus 127 brackets give column 132.
  EXPECT_EQ(parse_json_object_members("{\"a\":" + nested_arrays(JSON_MAX_DEPTH) + "}").error(),
            "recursion limit exceeded at line 1 column 132");
}

TEST(JsonStrings, EscapesReadAndWritten) {
  // Escaped solidus and non-ASCII come out bare, control characters as lower-case escapes,
  // and a surrogate pair as the one character.
  EXPECT_EQ(to_compact_json(read_ok(R"("\u001F\/\u00e9\u4E2D\"\\\b\f\n\r\t\ud83d\uDE00")")),
            "\"\\u001f/é中\\\"\\\\\\b\\f\\n\\r\\t😀\"");

  std::string every_control;
  // Starts at 0 so that NUL is included; appending char by char keeps it, as std::string stores
  // its length.
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  every_control += "\x7F/中";
  // Backspace, tab, line feed, form feed and carriage return have short escapes and the other
  // control bytes use four hex digits. 0x7F is written bare because JSON requires escapes only
  // below 0x20.
  EXPECT_EQ(to_compact_json(JsonValue(every_control)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\x7F/中\"");

  // Keys are escaped like any string, and a NUL survives a round trip.
  const JsonValue odd_key = JsonObject{{{std::string("a\0\"b", 4), "v"}}};
  // The key was built with an explicit length of 4, since a plain literal would end at its NUL and
  // leave just "a".
  EXPECT_EQ(to_compact_json(odd_key), R"({"a\u0000\"b":"v"})");
  EXPECT_EQ(read_ok(to_compact_json(odd_key)), odd_key);
}

TEST(JsonWriting, PrettyLayout) {
  const JsonValue value = read_ok(
      R"({"msg":"成功","code":0,"data":{"list":[1,{"b":null,"a":[]},"x"],"empty":{}},"ok":true})");
  // Each level indents by two spaces, and empty containers stay on one line at any depth.
  EXPECT_EQ(to_pretty_json(value),
            "{\n"
            "  \"code\": 0,\n"
            "  \"data\": {\n"
            "    \"empty\": {},\n"
            "    \"list\": [\n"
            "      1,\n"
            "      {\n"
            "        \"a\": [],\n"
            "        \"b\": null\n"
            "      },\n"
            "      \"x\"\n"
            "    ]\n"
            "  },\n"
            "  \"msg\": \"成功\",\n"
            "  \"ok\": true\n"
            "}");
  EXPECT_EQ(to_pretty_json(JsonValue(JsonArray{})), "[]");
  EXPECT_EQ(to_pretty_json(JsonValue(JsonObject{})), "{}");
  EXPECT_EQ(to_pretty_json(JsonValue("a")), "\"a\"");
  // An array with an element is broken over lines even when that element is itself empty.
  EXPECT_EQ(to_pretty_json(JsonValue(JsonArray{JsonArray{}})), "[\n  []\n]");
}

// The terminal palette: keys bold blue, strings green, null bold black, numbers and booleans in
// the default colour, each token reset on its own and brackets and punctuation plain.
constexpr std::string_view KEY = "\x1b[34;1m", STRING = "\x1b[0;32m", NUMBER = "\x1b[0;39m",
                           NULL_COLOUR = "\x1b[1;30m", RESET = "\x1b[0m";

// Spells out one coloured token: colour sequence, token, reset. Quotes belong to the token and so
// lie inside the colour.
std::string painted(std::string_view colour, std::string_view token) {
  return std::string(colour) + std::string(token) + std::string(RESET);
}

TEST(JsonWriting, ColouredPrettyFormPaintsKeysAndScalars) {
  // Includes an escape byte inside a string and a quote inside a key, to show that escaping still
  // applies within painted tokens.
  const JsonValue value =
      read_ok(R"({"msg":"成功","code":0,"data":{"list":[-1.5,{"b":null,"a":[]},"x\n\u001b"],)"
              R"("empty":{},"k\"ey":false},"ok":true,"neg":-3})");
  // Indentation, colons, commas and brackets stand outside painted(), so a writer that coloured
  // any of them would fail. Members are listed in key order, not in the order of the input.
  const std::string expected =
      "{\n"
      "  " +
      painted(KEY, "\"code\"") + ": " + painted(NUMBER, "0") +
      ",\n"
      "  " +
      painted(KEY, "\"data\"") +
      ": {\n"
      "    " +
      painted(KEY, "\"empty\"") +
      ": {},\n"
      "    " +
      painted(KEY, "\"k\\\"ey\"") + ": " + painted(NUMBER, "false") +
      ",\n"
      "    " +
      painted(KEY, "\"list\"") +
      ": [\n"
      "      " +
      painted(NUMBER, "-1.5") +
      ",\n"
      "      {\n"
      "        " +
      painted(KEY, "\"a\"") +
      ": [],\n"
      "        " +
      painted(KEY, "\"b\"") + ": " + painted(NULL_COLOUR, "null") +
      "\n"
      "      },\n"
      "      " +
      painted(STRING, "\"x\\n\\u001b\"") +
      "\n"
      "    ]\n"
      "  },\n"
      "  " +
      painted(KEY, "\"msg\"") + ": " + painted(STRING, "\"成功\"") +
      ",\n"
      "  " +
      painted(KEY, "\"neg\"") + ": " + painted(NUMBER, "-3") +
      ",\n"
      "  " +
      painted(KEY, "\"ok\"") + ": " + painted(NUMBER, "true") +
      "\n"
      "}";
  EXPECT_EQ(to_coloured_pretty_json(value), expected);

  // A lone scalar or empty container is the whole text.
  EXPECT_EQ(to_coloured_pretty_json(JsonValue(nullptr)), painted(NULL_COLOUR, "null"));
  // The largest unsigned value has to come out with all its digits, not as a rounded double.
  EXPECT_EQ(to_coloured_pretty_json(JsonValue(std::uint64_t{18446744073709551615u})),
            painted(NUMBER, "18446744073709551615"));
  EXPECT_EQ(to_coloured_pretty_json(JsonValue(JsonArray{})), "[]");
  EXPECT_EQ(to_coloured_pretty_json(JsonValue(JsonObject{})), "{}");
}

// Taking the colour sequences out leaves the plain pretty form byte for byte, whatever the
// value: the layout has one home.
TEST(JsonWriting, ColouredPrettyFormIsThePlainOneWithColours) {
  const std::string_view texts[] = {
      R"([1,[2,[3,[]]],{"a":{"b":{"c":{}}}}])",
      R"({"a":[1,-2,3.25,-0.0,1e-7,1e+16],"b":{"c":"中\n\"q\"","d":[[],{},[{}]]},"f":false})",
      R"("\u0000 and \/ and \ud83d\ude00")",
      R"({"":"","\u001b[31m":"\u001b[0m"})",
  };
  for (const std::string_view text : texts) {
    // Adds the text to the message of a failure inside this pass, read_ok's included.
    SCOPED_TRACE(text);
    const JsonValue value = read_ok(text);
    std::string stripped = to_coloured_pretty_json(value);
    for (const std::string_view colour : {KEY, STRING, NUMBER, NULL_COLOUR, RESET}) {
      // Searches again from the start after each removal and ends when the sequence no longer
      // occurs; each pass shortens the string, so the loop finishes.
      for (std::size_t at; (at = stripped.find(colour)) != std::string::npos;) {
        stripped.erase(at, colour.size());
      }
    }
    EXPECT_EQ(stripped, to_pretty_json(value));
  }
}

TEST(JsonWriting, CompactHasNoWhiteSpace) {
  JsonObject object;
  // The keys are set out of order on purpose: an object built by the program must come out in key
  // order like a parsed one.
  object.set("b", std::uint64_t{1});
  object.set("a", "x");
  object.set("c", JsonArray{nullptr, false, std::int64_t{-3}, 2.5, JsonObject{}});
  EXPECT_EQ(to_compact_json(JsonValue(object)), R"({"a":"x","b":1,"c":[null,false,-3,2.5,{}]})");
}

TEST(JsonWriting, BothFormsReadBackUnchanged) {
  // Already in the writer's own form: keys sorted, no white space, and numbers spelled as it
  // spells them, such as 1e+16. Only then can the compact output equal the input; "1e16" here
  // would come back as "1e+16".
  const std::string text =
      R"({"a":[1,-2,3.25,-0.0,1e-7,1e+16,18446744073709551615,-9223372036854775808],)"
      R"("b":{"c":"中\n\"q\"","d":[[],{},[{}]],"e":null},"f":false,"g":"\u0001"})";
  const JsonValue value = read_ok(text);
  EXPECT_EQ(to_compact_json(value), text);
  EXPECT_EQ(read_ok(to_pretty_json(value)), value);
  EXPECT_EQ(read_ok(to_compact_json(value)), value);
  // Writing, reading and writing again must give the same text, so repeated passes don't alter the
  // layout or the spelling of numbers.
  EXPECT_EQ(to_pretty_json(read_ok(to_pretty_json(value))), to_pretty_json(value));
}

}  // namespace velquoran
