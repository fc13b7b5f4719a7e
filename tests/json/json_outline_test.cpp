// Printing straight from the text must be indistinguishable from reading the text with
// parse_json and writing the value with to_pretty_json: same texts accepted, same bytes out,
// same exit status.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/large_buffer.h"
#include "json/detail/json_outline.h"
#include "json/json.h"
#include "json/json_reply.h"
#include "localapi/reply_rendering.h"
#include "support/memory_maps.h"

namespace velquoran {

namespace {

// The pretty text written from the outline in blocks of `block_size`, or nothing when the
// text is not outlined.
std::optional<std::string> printed_from_outline(std::string_view text, std::size_t block_size) {
  auto outline = json_text::outline_json_text(text);
  if (!outline) return std::nullopt;
  std::string printed;
  std::size_t blocks = 0;
  const auto written =
      json_text::write_pretty_json_text(*outline, "\n", block_size, [&](std::string_view block) {
        ++blocks;
        printed += block;
        return std::expected<void, std::string>();
      });
  EXPECT_TRUE(written.has_value());
  EXPECT_GE(blocks, 1u);
  return printed;
}

// Checks one text against the reference path; `label` names it in failures.
void expect_same_as_reference(std::string_view text, const std::string& label) {
  const auto value = parse_json(text);
  for (const std::size_t block_size : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    const auto printed = printed_from_outline(text, block_size);
    ASSERT_EQ(printed.has_value(), value.has_value()) << label;
    if (value) {
      EXPECT_EQ(*printed, to_pretty_json(*value) + "\n") << label;
    }
  }
  if (!value) return;
  for (const std::uint16_t status : {200, 500}) {
    const RenderedReply rendered = format_reply({.status = status, .body = TextBuffer(text)});
    const int expected = reply_exit_status(*value, status);
    EXPECT_EQ(rendered.exit_status, expected) << label << " status " << status;
  }
}

TEST(JsonOutlineTest, AgreesWithTheValueReaderOnEdgeCases) {
  const std::vector<std::string> texts = {
      // Numbers of every kind, at the edges of each kind.
      "0",
      "-0",
      "-0.0",
      "1.50",
      "1e2",
      "1E2",
      "0.00001",
      "0.0000001",
      "1e16",
      "-1e-7",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678",
      "1234567890123456789",
      "-123456789012345678",
      "99999999999999999999999",
      "1e400",
      "-1e400",
      "1e-400",
      "1.7976931348623157e308",
      "1.7976931348623159e308",
      "4.9e-324",
      std::string(250, '9'),
      std::string(400, '9'),
      "0." + std::string(400, '0') + "1",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "+1",
      "-a",
      // Strings and escapes.
      R"("plain")",
      R"("\u00e9\/\"\\\b\f\n\r\t\u001F\u0000")",
      R"("\ud83d\ude00")",
      R"("\ud83d")",
      R"("\ude00")",
      R"("\ud83dx")",
      R"("\u12")",
      R"("\x")",
      "\"tab\there\"",
      "\"unterminated",
      "\"中文 text\"",
      // String values are checked without being decoded: each fault as a member and an element.
      R"({"a":"\u12G4","b":1})",
      R"({"a":"\uD800\u0041"})",
      R"(["\uD800\n"])",
      R"(["ok","\uDBFF\uDFFF","\q"])",
      R"(["\uDC00"])",
      R"(["\uD800\uD800"])",
      R"(["\uD83D\uDE0"])",
      R"(["\u00e)",
      R"(["a\)",
      R"(["\/\b\f\n\r\t\\\"\u0041"])",
      R"([{"\u0062":"\u00e9\ud83d\ude00\""},"\u0000\u001f"])",
      // Literals, containers and their faults.
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "[]",
      "{}",
      " [ ] ",
      "[1,]",
      "[1 2]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "{\"a\":1",
      "[",
      "{",
      "",
      "   ",
      "[1] x",
      "{} {}",
      // Key order, repeated keys, keys with escapes, nesting, white space everywhere.
      R"({"msg":"ok","code":0,"data":{"b":[],"a":{}}})",
      R"({"a":1,"a":2,"b":3,"a":4})",
      R"({"b":1,"\u0061":2,"a\u0000":3,"":4})",
      R"({"é":1,"z":2,"Z":3,"\u00e9":4})",
      "\t{ \"k\" :\r\n[ 1 , { \"y\" : null , \"x\" : [ [ ] , { } ] } ] }\n",
      R"({"code":"\u0030"})",
      R"({"\u0063ode":1,"errCode":0,"\u0063ode":0})",
      R"({"code":0.0})",
      R"({"errCode":null})",
      R"({"data":{"code":1}})",
      std::string(127, '[') + std::string(127, ']'),
      std::string(128, '[') + std::string(128, ']'),
      std::string(126, '[') + "{\"a\":[]}" + std::string(126, ']'),
      // Decimals around the limits of writing them from their digits: 15 significant digits,
      // plain or exponent form, powers near the ends of the double range.
      "123.4",
      "0.000123",
      "0.0000012345",
      "100.000",
      "0.10",
      "0.0",
      "-0e5",
      "0e-400",
      "123e-2",
      "1E+0",
      "1e0001",
      "1e15",
      "1.5e-5",
      "1.5e-6",
      "12345678901234.5",
      "123456789012345.6",
      "1234567890123456.0",
      "1.000000000000001",
      "0.1000000000000001",
      "10000000000000000000000.0",
      "-1.25e+300",
      "1e300",
      "1e301",
      "9.99e-300",
      "1.0e-301",
      "2.2250738585072014e-308",
      "1e-10000",
      "1e10000",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775807",
      "99999999999999999999",
      "[1.5,-2.25e3,0.000001,1e21,123456789.123]",
  };
  for (const std::string& text : texts) expect_same_as_reference(text, text.substr(0, 60));
}

// Decimals already in their printed form are copied as they stand; every other number is
// rewritten. Each is checked against the rule's own promise (the pretty form is the text) and,
// in a table and in an array, against the value path.
TEST(JsonOutlineTest, NumbersInTheirPrintedFormAreCopied) {
  const std::pair<std::string_view, bool> numbers[] = {
      {"63.91", true},
      {"-1.25", true},
      {"762.0", true},
      {"100.5", true},
      {"1.00005", true},
      {"0.5", true},
      {"0.00001", true},
      {"-0.0000123", true},
      {"0.0", true},
      {"-0.0", true},
      {"12345678901234.5", true},
      {"123456789012345.0", true},
      {"1000000000000000.0", true},
      // Integers that one of the integer kinds holds.
      {"0", true},
      {"-1", true},
      {"18446744073709551615", true},
      {"-9223372036854775808", true},
      // Not in their printed form, or past what the rule decides: rewritten.
      {"1.50", false},
      {"762.00", false},
      {"0.00", false},
      {"0.000001", false},
      {"1234567890123.456", false},
      {"1234567890123456.0", false},
      {"10000000000000000.0", false},
      {"1e2", false},
      {"1.5E-3", false},
      {"-0", false},
      {"123456789012345678901234", false},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"1.5e300", false},
      {"0.10000000000000000000000000000000001", false},
  };
  for (const auto& [number, as_text] : numbers) {
    const std::string label(number);
    const json_text::NumberParts parts =
        json_text::split_number(number.data(), number.data() + number.size());
    EXPECT_EQ(parts.end, number.data() + number.size()) << label;
    EXPECT_EQ(json_text::prints_as_its_text(parts), as_text) << label;
    const auto value = parse_json(number);
    ASSERT_TRUE(value.has_value()) << label;
    if (as_text) {
      EXPECT_EQ(to_pretty_json(*value), number) << label;
    }
    expect_same_as_reference("{\"b\":" + label + ",\"a\":[" + label + "]}", label);
  }
}

// Keys sharing long prefixes, prefixes of each other, and differing only in bytes above 0x7F,
// in objects already in order, in reverse order and with repeats, on both sides of the size
// where the sort changes method.
TEST(JsonOutlineTest, OrdersKeysByTheirBytes) {
  const std::vector<std::string> keys = {
      "abcdefgh", "abcdefghi",  "abcdefghij", "abcdefgg", "abcdefgh\\u00ff",  "abcdefgh\\u0080",
      "aaaaaaaé", "aaaaaaaz",   "",           "a",        "abcdefghabcdefgh", "abcdefghabcdefgi",
      "\\u0000",  "zzzzzzzzzz", "Zzzzzzzzz",  "aaaaaaaaé"};
  const auto object_of = [](const std::vector<std::string>& names) {
    std::string text = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += ',';
      text += "\"" + names[i] + "\":" + std::to_string(i);
    }
    return text + "}";
  };
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("key-" + std::to_string(1000 + i));
  std::vector<std::string> many_reversed(many.rbegin(), many.rend());
  std::vector<std::string> repeated = many;
  repeated.insert(repeated.end(), many.begin(), many.begin() + 10);
  for (const auto& names : {keys, many, many_reversed, repeated}) {
    expect_same_as_reference(object_of(names), object_of(names).substr(0, 60));
  }
  // Printed once in order, then read again: an object already in order prints the same.
  const auto once = printed_from_outline(object_of(keys), 64);
  ASSERT_TRUE(once.has_value());
  expect_same_as_reference(*once, "printed again");
}

// Strings far longer than a block, plain and with escapes, and many small objects inside
// arrays and objects, which the writer finds in an order other than the text's.
TEST(JsonOutlineTest, AgreesOnLongTokensAndManyObjects) {
  const std::string long_plain(300'000, 'x');
  std::string long_escaped;
  for (int i = 0; i < 50'000; ++i) long_escaped += "\\n\\u00e9\\\"";
  expect_same_as_reference("[\"" + long_plain + "\",\"" + long_escaped + "\"]", "long strings");

  std::string records = "[";
  for (int i = 0; i < 300; ++i) {
    if (i > 0) records += ',';
    records += R"({"z":{"c":{"y":1},"b":[{"q":2},{}]},"a":{"x":)" + std::to_string(i) +
               R"(},"m":[{"n":{"o":null}}]})";
  }
  records += "]";
  expect_same_as_reference(records, "records");
  expect_same_as_reference(R"({"list":)" + records + R"(,"code":0})", "records in an object");
}

// The most that one step of the writer puts into its buffer between two checks of its size: a
// key and a value just short of going out on their own, at the deepest level, and every
// container closing at once, for block sizes that leave the buffer anywhere near full.
TEST(JsonOutlineTest, TheWriterStaysWithinItsBufferAtTheLimits) {
  for (const std::size_t token : {std::size_t{8 * 1024 - 2}, std::size_t{8 * 1024 + 2}}) {
    const std::string member =
        "{\"" + std::string(token, 'k') + "\":\"" + std::string(token, 'v') + "\"}";
    const std::string text = std::string(126, '[') + member + std::string(126, ']');
    const auto value = parse_json(text);
    ASSERT_TRUE(value.has_value());
    const std::string expected = to_pretty_json(*value) + "\n";
    for (std::size_t block_size = 1; block_size < expected.size() + 64; block_size += 997) {
      EXPECT_EQ(printed_from_outline(text, block_size), expected) << block_size;
    }
  }
}

// Random decimals of every length and of powers within the double range, so that the path that
// writes a number from its digits and the one that converts it meet everywhere.
TEST(JsonOutlineTest, WritesDecimalsAsTheValueWriterDoes) {
  std::uint64_t state = 7;
  const auto below = [&](std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  const auto digits = [&](std::uint64_t count, bool leading_zero_allowed) {
    std::string s;
    for (std::uint64_t i = 0; i < count; ++i) {
      // Zeros are frequent, so that leading and trailing zeros are common.
      char c = below(3) == 0 ? '0' : static_cast<char>('0' + below(10));
      if (i == 0 && !leading_zero_allowed && c == '0') c = '1';
      s += c;
    }
    return s;
  };
  std::string text = "[";
  for (int i = 0; i < 4000; ++i) {
    if (i > 0) text += ',';
    if (below(2)) text += '-';
    text += below(3) == 0 ? "0" : digits(1 + below(20), false);
    if (below(4) != 0) text += "." + digits(1 + below(20), true);
    if (below(2)) {
      text += below(2) ? "e" : "E";
      if (below(2)) text += below(2) ? "-" : "+";
      text += std::to_string(below(2) ? below(20) : below(285));
    }
  }
  text += "]";
  const auto value = parse_json(text);
  ASSERT_TRUE(value.has_value());
  const auto printed = printed_from_outline(text, 4096);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(*printed, to_pretty_json(*value) + "\n");
}

// A small deterministic generator of JSON texts that stress what the outline path does on its
// own: raw string runs, escapes, number forms, member order and repeated keys.
struct TextGenerator {
  std::uint64_t state;

  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

  std::string space() {
    static const char* const SPACES[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    return SPACES[below(7)];
  }
  std::string string_token() {
    static const char* const PIECES[] = {"a",       "Z",       "key",     "中",
                                         "😀",       "\\\"",    "\\\\",    "\\/",
                                         "\\n",     "\\u0041", "\\u00e9", "\\ud83d\\ude00",
                                         "\\u001f", " ",       "~",       "0"};
    std::string s = "\"";
    for (std::size_t n = below(5); n > 0; --n) s += PIECES[below(16)];
    return s + "\"";
  }
  std::string number_token() {
    static const char* const NUMBERS[] = {"0",
                                          "-0",
                                          "7",
                                          "-42",
                                          "3.25",
                                          "-0.5",
                                          "1e3",
                                          "2E-2",
                                          "6.02e23",
                                          "1e-7",
                                          "18446744073709551615",
                                          "18446744073709551616",
                                          "-9223372036854775808",
                                          "123456789012345678901234",
                                          "100000000000000000",
                                          "0.1",
                                          "1.0e+2"};
    return NUMBERS[below(17)];
  }
  std::string value(int depth) {
    const std::size_t kind = depth > 4 ? below(4) : below(7);
    switch (kind) {
      case 0:
        return string_token();
      case 1:
        return number_token();
      case 2: {
        static const char* const WORDS[] = {"true", "false", "null"};
        return WORDS[below(3)];
      }
      case 3:
        return below(2) ? string_token() : number_token();
      case 4:
      case 5: {
        std::string s = "{" + space();
        const std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) s += "," + space();
          // Few distinct keys, so that repeats are common.
          s += below(3) ? "\"k" + std::to_string(below(4)) + "\"" : string_token();
          s += space() + ":" + space() + value(depth + 1) + space();
        }
        return s + "}";
      }
      default: {
        std::string s = "[" + space();
        const std::size_t n = below(5);
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) s += "," + space();
          s += value(depth + 1) + space();
        }
        return s + "]";
      }
    }
  }
};

TEST(JsonOutlineTest, AgreesWithTheValueReaderOnGeneratedTexts) {
  TextGenerator generator{2024};
  for (int i = 0; i < 1000; ++i) {
    std::string text = generator.space() + generator.value(0) + generator.space();
    expect_same_as_reference(text, "generated " + std::to_string(i) + ": " + text.substr(0, 80));
    // A damaged copy: the two readers must still agree on whether it reads, and on what.
    if (!text.empty()) {
      static const char DAMAGE[] = {'"', '\\', ',', ':', '}', ']',    '{', '[',
                                    '1', '-',  'e', '.', ' ', '\x01', 'u'};
      const std::size_t at = generator.below(text.size());
      switch (generator.below(3)) {
        case 0:
          text[at] = DAMAGE[generator.below(sizeof DAMAGE)];
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.resize(at);
      }
      expect_same_as_reference(text, "damaged " + std::to_string(i) + ": " + text.substr(0, 80));
    }
  }
}

// Texts around a comma after a closing bracket, where a reader that starts in the middle would
// have to guess the containers open there, and more after the outermost container.
TEST(JsonOutlineTest, AgreesAroundCommasAfterClosingBrackets) {
  const std::string pad = "\"" + std::string(200, 'p') + "\"";
  const auto nested = [](std::size_t depth, const std::string& inside) {
    return std::string(depth, '[') + inside + std::string(depth, ']');
  };
  const std::vector<std::string> texts = {
      // Between elements of an array of objects, and between members after one.
      "[" + pad + R"(,{"a":1},{"b":[2,{}]},{"c":{"d":"e"}}])",
      R"({"x":)" + pad + R"(,"y":{"z":1},"w":[1],"v":{}})",
      // Arrays of strings and numbers after the split, which look like keys only when a colon
      // follows.
      "[" + pad + R"(,[],"a:b","c",1,{}])",
      "[" + pad + R"(,[],"a" : 1])",
      // The same key on both sides: the later one stays.
      R"({"k":)" + pad + R"(,"a":[],"k":2,"k":3})",
      // Keys with escapes on both sides.
      R"({"A":)" + pad + R"(,"b":{},"B":1,"
":{"	":[]}})",
      // The comma lies in a string.
      "[" + pad + R"(,"},{",{}])",
      "[" + pad + R"(,"],",{"a":"}, "},"x"])",
      // The comma after the value has ended, or in a text that is not JSON at all.
      "[" + pad + "] , []",
      "[" + pad + "],",
      "[" + pad + ",{},",
      "[" + pad + ",{}],]",
      "[" + pad + ",{}},1]",
      // More after the outermost container has closed.
      "[" + pad + ",{},{}],1",
      "[" + pad + ",{},{}],1,[2]",
      R"({"a":)" + pad + R"(,"b":{},"c":{}},"d":2)",
      R"({"a":)" + pad + R"(,"b":{},"c":{}},)",
      "{" + pad + ":[],1:2}",
      // Nesting up to the limit and one past it.
      "[" + pad + "," + nested(60, "[]," + nested(66, "")) + "]",
      "[" + pad + "," + nested(60, "[]," + nested(67, "")) + "]",
      "[" + pad + "," + nested(125, "[],[]") + "]",
      "[" + pad + "," + nested(126, "[],[]") + "]",
  };
  for (const std::string& text : texts) {
    expect_same_as_reference(text, text.substr(0, 20) + "..." + text.substr(text.size() / 2));
  }
}

// Long arrays of objects, which two writers share in chunks: the chunks must join into what one
// writer writes wherever a run starts, ends or cannot take an element, and a failure of the
// writing must end it.
std::string object_element(int i) {
  // Keys out of order (a table), an escape, a nested array of objects and an object in order.
  return R"({"z":)" + std::to_string(i) + R"(,"b":"caf\u00e9 \"q\"","a":[{"y":1,"x":)" +
         std::to_string(i % 7) + R"(},{}],"m":{"a":1,"b":[true,null]},"e":{}})";
}

std::string list_of(int count, const std::function<std::string(int)>& element,
                    const std::string& separator = ",") {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += separator;
    text += element(i);
  }
  return text + "]";
}

// An arena as a sink that hands its memory on offers it: never the same bytes twice, and
// every fifth time none at all. It checks that each chunk built in it comes to the sink whole,
// once, and that nothing writes it once it has come.
struct FakeArena {
  std::mutex mutex;
  std::size_t takes = 0;
  std::vector<std::pair<std::unique_ptr<char[]>, std::size_t>> buffers;
  std::array<char*, 2> taken{};
  std::vector<std::string_view> committed;
  std::vector<std::pair<std::string_view, std::string>> written;  // and what it held then

  BlockArena arena() {
    return {.take = [this](unsigned cursor, std::size_t bytes) -> char* {
              std::lock_guard lock(mutex);
              EXPECT_LT(cursor, 2u);
              if (++takes % 5 == 0) return nullptr;
              buffers.emplace_back(std::make_unique<char[]>(bytes), bytes);
              taken[cursor] = buffers.back().first.get();
              return taken[cursor];
            },
            .commit =
                [this](unsigned cursor, std::size_t used) {
                  std::lock_guard lock(mutex);
                  if (used > 0) committed.emplace_back(taken[cursor], used);
                }};
  }
  // Whether `block` lies in the arena; if so, it is recorded as written.
  bool write(std::string_view block) {
    std::lock_guard lock(mutex);
    for (const auto& [buffer, size] : buffers) {
      if (block.data() >= buffer.get() && block.data() < buffer.get() + size) {
        written.emplace_back(block, std::string(block));
        return true;
      }
    }
    return false;
  }
};

// The printed text, written in blocks of 4 KiB into a sink with `fake`'s arena.
std::string printed_with_arena(std::string_view text, FakeArena& fake) {
  const auto outline = json_text::outline_json_text(text);
  EXPECT_TRUE(outline.has_value());
  if (!outline) return {};
  const BlockArena arena = fake.arena();
  std::string printed;
  const auto written = json_text::write_pretty_json_text(
      *outline, "\n", 4096,
      [&](std::string_view block) {
        fake.write(block);
        printed += block;
        return std::expected<void, std::string>();
      },
      &arena);
  EXPECT_TRUE(written.has_value());
  return printed;
}

// Element `i` of `count` with nesting that makes its pretty form far larger than its text: in the
// first half the chunks fill more than their slot, in the second more than a chunk may hold.
std::string swollen_element(int i, int count) {
  const bool deep = i < count / 2 ? i % 8 == 0 : i % 2 == 0;
  const int depth = deep ? 16 : 4;
  return R"({"d":)" + std::string(depth, '[') + std::to_string(i) + std::string(depth, ']') +
         R"(,"a":0})";
}

// An element larger than a chunk.
std::string big_element() {
  return R"({"big":")" + std::string(200'000, 'b') + R"("})";
}

TEST(JsonOutlineTest, LongArraysOfObjectsAreWrittenAsOneWriterWrites) {
  const auto plain = [](int i) { return object_element(i); };
  const int swollen_count = 70'000;
  const auto swollen = [&](int i) { return swollen_element(i, swollen_count); };
  const std::string big_element = velquoran::big_element();
  const int n = 25'000;  // about 2.3 MB of elements, past the size from which runs are shared
  struct Case {
    std::string label;
    std::string text;
    bool run;  // whether a run must have written part of it
  };
  const std::vector<Case> cases = {
      {"top-level list", list_of(n, plain), true},
      {"list in objects, white space between elements",
       R"({"msg":"ok","data":{"list":)" + list_of(n, plain, " ,\n  ") + R"(,"page":1},"code":0})",
       true},
      {"an element that is not an object ends the run",
       list_of(n, [&](int i) { return i == n / 2 ? std::string("[1,{\"a\":2}]") : plain(i); }),
       true},
      {"an element larger than a chunk",
       list_of(n, [&](int i) { return i == n / 3 ? big_element : plain(i); }), true},
      {"a large first element", list_of(n, [&](int i) { return i == 0 ? big_element : plain(i); }),
       false},
      {"elements swollen when printed", list_of(swollen_count, swollen), true},
      {"two long lists in one object",
       R"({"b":)" + list_of(n / 2, plain) + R"(,"a":)" + list_of(n / 2, plain) + "}", true},
  };
  for (const Case& c : cases) {
    const auto value = parse_json(c.text);
    ASSERT_TRUE(value.has_value()) << c.label;
    ASSERT_GE(c.text.size(), std::size_t{2} << 20) << c.label;
    const std::string expected = to_pretty_json(*value) + "\n";
    // Only a shared run asks the arena for memory.
    FakeArena fake;
    EXPECT_TRUE(printed_with_arena(c.text, fake) == expected) << c.label;
    EXPECT_EQ(fake.takes > 0, c.run) << c.label << ": the arena was asked " << fake.takes;
  }
}

// Chunks built in the sink's arena: the same bytes come out, each chunk comes whole and once,
// and nothing writes it once it has come; where the arena gives no memory the chunk is written as
// usual. Plain elements, one larger than a chunk, and elements swollen when printed.
TEST(JsonOutlineTest, ChunksBuiltInTheSinksArenaComeWholeAndStayAsBuilt) {
  const int n = 25'000;
  const int swollen_count = 70'000;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", list_of(n, [](int i) { return object_element(i); })},
      {"an element larger than a chunk",
       list_of(n, [&](int i) { return i == n / 3 ? big_element() : object_element(i); })},
      {"elements swollen when printed",
       list_of(swollen_count, [&](int i) { return swollen_element(i, swollen_count); })},
  };
  for (const auto& [label, text] : cases) {
    const auto value = parse_json(text);
    ASSERT_TRUE(value.has_value()) << label;
    const std::string expected = to_pretty_json(*value) + "\n";
    FakeArena fake;
    EXPECT_TRUE(printed_with_arena(text, fake) == expected) << label;
    EXPECT_GE(fake.takes, 5u) << label;
    EXPECT_FALSE(fake.written.empty()) << label;
    ASSERT_EQ(fake.written.size(), fake.committed.size()) << label;
    for (std::size_t k = 0; k < fake.written.size(); ++k) {
      const auto& [block, held] = fake.written[k];
      const auto same_bytes = [&](std::string_view chunk) {
        return chunk.data() == block.data() && chunk.size() == block.size();
      };
      EXPECT_EQ(std::count_if(fake.committed.begin(), fake.committed.end(), same_bytes), 1)
          << label << " chunk " << k << " was not written whole, or twice";
      EXPECT_TRUE(block == held) << label << " chunk " << k << " was written after it came";
    }
  }
}

TEST(JsonOutlineTest, AWriteFailureEndsARun) {
  const std::string text = list_of(25'000, [](int i) { return object_element(i); });
  const auto outline = json_text::outline_json_text(text);
  ASSERT_TRUE(outline.has_value());
  for (const int fail_at : {1, 2, 5}) {
    int calls = 0;
    const auto written =
        json_text::write_pretty_json_text(*outline, "\n", 1024, [&](std::string_view) {
          if (++calls < fail_at) return std::expected<void, std::string>();
          return std::expected<void, std::string>(std::unexpect, "pipe closed");
        });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "pipe closed");
    EXPECT_EQ(calls, fail_at);
  }
}

TEST(JsonOutlineTest, TopLevelMembersReadAsValues) {
  const std::string text = R"({"z":[1,{"b":2}],"code":"\u0030","errCode":null})";
  const auto outline = json_text::outline_json_text(text);
  ASSERT_TRUE(outline.has_value());
  EXPECT_EQ(json_text::outline_top_level_member(*outline, "code"), JsonValue("0"));
  EXPECT_EQ(json_text::outline_top_level_member(*outline, "errCode"), JsonValue(nullptr));
  EXPECT_EQ(json_text::outline_top_level_member(*outline, "z"),
            parse_json(R"([1,{"b":2}])").value());
  EXPECT_EQ(json_text::outline_top_level_member(*outline, "b"), std::nullopt);

  const auto array = json_text::outline_json_text(R"([{"code":0}])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(json_text::outline_top_level_member(*array, "code"), std::nullopt);
}

// An object's table holds two offsets per member; the text tells the rest again: where a key
// ends, where its value starts, and which kind of value that is. Every kind of value, under a
// key in the text and under a decoded one, with white space of every kind around the colon, in
// a table of the outermost object, of a nested one and of a large one, which is sorted by
// comparing keys rather than ranked.
TEST(JsonOutlineTest, TablesTellEveryKindOfValueAgain) {
  const std::vector<std::string> values = {R"({"y":1,"x":2})",
                                           "{}",
                                           R"([3,{"b":1,"a":0}])",
                                           "[]",
                                           R"("plain")",
                                           R"("with\n")",
                                           "12",
                                           "-0",
                                           "1.50",
                                           "1e2",
                                           "18446744073709551616",
                                           "true",
                                           "false",
                                           "null"};
  for (const std::string_view colon : {":", " : ", "\r\n:\t "}) {
    // Keys in falling order, so that the object needs a table; "\u0079" decodes to "y".
    std::string members;
    for (std::size_t i = values.size(); i-- > 0;) {
      if (!members.empty()) members += ',';
      const std::string index = std::to_string(100 + i);
      members += "\"z" + index + "\"" + std::string(colon) + values[i] + ",\"\\u0079" + index +
                 "\"" + std::string(colon) + values[i];
    }
    const std::string object = "{" + members + "}";
    const std::string label = "colon \"" + std::string(colon) + "\"";
    expect_same_as_reference(object, label + ", outermost");
    expect_same_as_reference(R"({"b":)" + object + R"(,"a":[)" + object + "]}", label + ", nested");
    // More members than are ranked: keys of every length, the shortest last, right before the
    // end of the text.
    std::string large = "{";
    for (int i = 40; i-- > 0;) {
      const std::string key =
          std::string(static_cast<std::size_t>(i % 13), 'k') + char('a' + i % 7);
      large += "\"" + key + "\"" + std::string(colon) +
               values[static_cast<std::size_t>(i) % values.size()] + ",\"\\u006b" + key + "\"" +
               std::string(colon) + "1,";
    }
    large += "\"a\"" + std::string(colon) + "0}";
    expect_same_as_reference(large, label + ", large");

    const auto outline = json_text::outline_json_text(object);
    const auto value = parse_json(object);
    ASSERT_TRUE(outline.has_value() && value.has_value()) << label;
    for (std::size_t i = 0; i < values.size(); ++i) {
      for (const std::string& key :
           {"z" + std::to_string(100 + i), "y" + std::to_string(100 + i)}) {
        EXPECT_EQ(json_text::outline_top_level_member(*outline, key),
                  *value->as_object()->find(key))
            << label << " " << key;
      }
    }
  }
}

// A string token with escapes is written in one step as write_string writes its decoded text:
// short escapes stay, \/ and \u escapes become the bytes they stand for or the escape that
// write_string uses, surrogate pairs one code point. A token that reaches the stop is left to
// the writer's general path, with nothing written past the space it was given.
TEST(JsonOutlineTest, StringTokensAreRewrittenAsTheirDecodedTextIsWritten) {
  const std::string_view strings[] = {
      R"("a\"b\\c\bd\fe\nf\rg\th")",
      R"("\n")",
      R"("多行\n第二行\t")",
      R"("\n\/")",
      R"("\/\n")",
      R"("\u000a\u000A\u0008\u001f\u001F\u007f\u0000")",
      R"("\u0022\u005c\u005C\u002f")",
      R"("\u0041\n")",
      R"("\n\u00e9\u00E9")",
      R"("\ud83d\ude00\uD834\uDD1E!")",
      R"("\u5e7f\u544a\u6295 \u0800\uffff\u07ff")",
      R"("a run of plain text longer than sixteen bytes \n then more of it, \u00e9 end")",
  };
  for (const std::string_view token : strings) {
    json_text::Reader r = json_text::make_reader(token);
    std::string decoded;
    ASSERT_TRUE(json_text::parse_string(r, decoded)) << token;
    std::string expected;
    json_text::write_string(expected, decoded);

    const char* const end = token.data() + token.size();
    std::string room(token.size(), '\x01');
    room += "guard";
    const char* past = nullptr;
    const char* const written =
        json_text::rewrite_string_token(room.data(), token.data(), end, past);
    ASSERT_NE(written, nullptr) << token;
    EXPECT_EQ(std::string_view(room.data(), static_cast<std::size_t>(written - room.data())),
              expected)
        << token;
    EXPECT_EQ(past, end) << token;
    EXPECT_EQ(room.substr(token.size()), "guard") << token;

    // Stopped anywhere before its end, inside an escape too, it gives up.
    for (std::size_t stop = 1; stop < token.size(); ++stop) {
      std::string cut_room(stop, '\x01');
      cut_room += "guard";
      EXPECT_EQ(
          json_text::rewrite_string_token(cut_room.data(), token.data(), token.data() + stop, past),
          nullptr)
          << token << " stopped at " << stop;
      EXPECT_EQ(cut_room.substr(stop), "guard") << token << " stopped at " << stop;
    }

    const std::string label(token);
    // As a value, in an array, as a key of an object in order and of one that needs a table,
    // and as a value in such a table.
    expect_same_as_reference(label, label);
    expect_same_as_reference("[" + label + ",1]", label + " in an array");
    expect_same_as_reference("{" + label + ":1,\"z\":2}", label + " as a key");
    expect_same_as_reference("{\"z\":1," + label + ":2}", label + " as a key in a table");
    expect_same_as_reference("{\"z\":" + label + ",\"a\":" + label + "}", label + " in a table");
  }
  // Long enough to pass blocks of every size the writer is given.
  std::string long_token = "\"";
  for (int i = 0; i < 20'000; ++i) long_token += "ab\\n\\\"";
  expect_same_as_reference("[" + long_token + "\"]", "long");
  // Tokens with \u escapes about the size up to which the writer rewrites them in one step
  // (8 KiB), and far past it.
  for (std::size_t size = 8180; size <= 8200; ++size) {
    const std::string around = "\"" + std::string(size - 14, 'x') + "\\u00e9\\u0001\"";
    expect_same_as_reference("[" + around + "]", "around 8 KiB: " + std::to_string(size));
  }
  std::string long_unicode = "\"";
  for (int i = 0; i < 5'000; ++i) long_unicode += "\\u5e7f\\ud83d\\ude00";
  expect_same_as_reference("{\"z\":1,\"a\":" + long_unicode + "\"}", "long \\u escapes");
}

TEST(JsonOutlineTest, AWriteFailureStopsTheWriting) {
  const auto outline = json_text::outline_json_text(R"({"a":[1,2,3],"b":"x"})");
  ASSERT_TRUE(outline.has_value());
  int calls = 0;
  const auto written = json_text::write_pretty_json_text(*outline, "\n", 4, [&](std::string_view) {
    ++calls;
    return std::expected<void, std::string>(std::unexpect, "disk full");
  });
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace

}  // namespace velquoran
