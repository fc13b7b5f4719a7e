/*
 * Pins down how the request body is built from the three sources a command line offers: standard
 * input, the --json text and key=value arguments. The tables cover the typing of a single value,
 * the assembly of arguments into an object, and the JSON text read from either of the other two
 * sources. Results are compared as compact JSON or as an "error: " string, so one column serves
 * success and failure. The last tests replace descriptor 0 of the test process itself, and their
 * fixture must put it back before other tests run.
 */
#include "localapi/request_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velquoran {

namespace {

// The body in compact form, which also shows the number kind (7 against 7.0) and strings.
std::string compact_or_error(const std::expected<JsonValue, std::string>& body) {
  return body ? to_compact_json(*body) : "error: " + body.error();
}

// Passes false and no --json text, which leaves the arguments as the only source of the body.
std::string compose_from_arguments(const std::vector<std::string>& arguments) {
  return compact_or_error(compose_request_body(false, std::nullopt, arguments));
}

}  // namespace

// The exact words true, false and null come first, then integers, decimals with a point, bracketed
// JSON, and finally plain strings. A number that does not fit falls through to a string:
// 9223372036854775808 is one past the signed 64-bit range and has no point, so it keeps its digits
// in quotes. Likewise 1.0e400 overflows and stays text, while 1.0e-400 underflows to 0.0.
TEST(ArgumentTyping, FirstMatchingRuleDecides) {
  struct Case {
    std::string value;
    std::string body;
  };
  const Case cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"True", "\"True\""},
      {"NULL", "\"NULL\""},
      {"yes", "\"yes\""},
      {"", "\"\""},
      // Integers: signs, leading zeros, and the signed 64-bit range.
      {"11895682", "11895682"},
      {"007", "7"},
      {"+5", "5"},
      {"-0", "0"},
      {"-12", "-12"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "\"9223372036854775808\""},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "\"-9223372036854775809\""},
      {"+-5", "\"+-5\""},
      {"++5", "\"++5\""},
      {"-", "\"-\""},
      {"1 000", "\"1 000\""},
      {"0x10", "\"0x10\""},
      // Decimals need a point; the exponent is optional.
      {"1.50", "1.5"},
      {".5", "0.5"},
      {"5.", "5.0"},
      {"-.5", "-0.5"},
      {"+1.5", "1.5"},
      {"-5.", "-5.0"},
      {"00.5", "0.5"},
      {"1.5e3", "1500.0"},
      {"1.5E-3", "0.0015"},
      {"1.0e-400", "0.0"},
      {"1e5", "\"1e5\""},
      {"1.2.3", "\"1.2.3\""},
      {"1.5e", "\"1.5e\""},
      {"1.5e+", "\"1.5e+\""},
      {".", "\".\""},
      {".e5", "\".e5\""},
      {"+.", "\"+.\""},
      {"1.0e400", "\"1.0e400\""},
      {"inf", "\"inf\""},
      {"-inf", "\"-inf\""},
      {"nan", "\"nan\""},
      {"0x1.8p3", "\"0x1.8p3\""},
      {"1.5x", "\"1.5x\""},
      // Bracketed values are JSON; only a closed pair counts as bracketed.
      {"[1,2]", "[1,2]"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"({"x":1,"a":[true]})", R"({"a":[true],"x":1})"},
      {"[1,2", "\"[1,2\""},
      {"[1,2]x", "\"[1,2]x\""},
      {"[", "\"[\""},
      {"{1]", "\"{1]\""},
      {"中文 值", "\"中文 值\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_or_error(type_argument_value(c.value)), c.body) << c.value;
  }
}

// Once the brackets match, the value is committed to being JSON: a parse failure is reported and
// does not fall back to a string, unlike the unclosed "[1,2" above.
TEST(ArgumentTyping, MalformedBracketedValueIsAnError) {
  EXPECT_EQ(compact_or_error(type_argument_value("{x}")),
            "error: key must be a string at line 1 column 2");
  EXPECT_EQ(compact_or_error(type_argument_value("[1,]")),
            "error: trailing comma at line 1 column 4");
}

// The first = splits key from value, so a=b=c gives the value "b=c". White space, Unicode spaces
// included, is trimmed from both sides before the value is typed, which is why "k= 42 " yields the
// number 42. A repeated key keeps its last value, and the printed members come out in key order,
// not argument order.
TEST(ArgumentBody, BuildsOneObjectInKeyOrder) {
  struct Case {
    std::vector<std::string> arguments;
    std::string body;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{"containerCode=11895682"}, R"({"containerCode":11895682})"},
      {{"a=b=c"}, R"({"a":"b=c"})"},
      {{"key="}, R"({"key":""})"},
      {{" key \t=  spaced value  "}, R"({"key":"spaced value"})"},
      {{"\xE3\x80\x80k\xE3\x80\x80=\xC2\xA0v\xE3\x80\x80"}, R"({"k":"v"})"},  // Unicode spaces
      {{"k= 42 "}, R"({"k":42})"},
      {{"a=1", "a=2"}, R"({"a":2})"},
      {{"b=1", "a=2"}, R"({"a":2,"b":1})"},
      {{"tags=[1,2]", R"(cfg={"x":1})", "v=[1,2"}, R"({"cfg":{"x":1},"tags":[1,2],"v":"[1,2"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compose_from_arguments(c.arguments), c.body) << ::testing::PrintToString(c.arguments);
  }
}

// Many arguments, keys repeated in every order: the body is the object that setting each key in
// turn gives, the last value of a key winning, and building it does not slow down with the
// number of members.
TEST(ArgumentBody, ManyRepeatedKeysKeepTheLastValue) {
  std::vector<std::string> arguments;
  JsonObject expected;
  std::uint64_t state = 12345;
  // The state wraps modulo 2^64 and starts from a fixed seed, so the same keys come up in each run
  // and a failure can be repeated. With 20,000 arguments spread over at most 5,000 keys, repeats
  // are certain.
  for (int i = 0; i < 20'000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::string key = "k" + std::to_string((state >> 33) % 5'000);
    arguments.push_back(key + "=" + std::to_string(i));
    // The reference object is built one set at a time from the same sequence, so its last write
    // per key is the answer the faster route has to match.
    expected.set(key, JsonValue(static_cast<std::uint64_t>(i)));
  }
  EXPECT_EQ(compose_from_arguments(arguments), to_compact_json(JsonValue(expected)));
}

// Arguments are checked in order and the first failure ends the work, as the two rows with "bad"
// and "cfg={x}" swapped show. The message quotes the token untrimmed, so " \t=5" keeps its leading
// blanks. A key that is empty after trimming counts as missing.
TEST(ArgumentBody, ReportsTheFirstBadTokenAsTyped) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const Case cases[] = {
      {{"novalue"}, "error: 无效参数（应为 key=value）: novalue"},
      {{"a=1", "=5"}, "error: 无效参数（应为 key=value）: =5"},
      {{" \t=5"}, "error: 无效参数（应为 key=value）:  \t=5"},
      {{"\xE3\x80\x80=5"}, "error: 无效参数（应为 key=value）: \xE3\x80\x80=5"},
      {{"cfg={x}"}, "error: JSON 值解析失败: key must be a string at line 1 column 2"},
      {{"cfg= [1,2 ]x"}, R"({"cfg":"[1,2 ]x"})"},
      {{"bad", "cfg={x}"}, "error: 无效参数（应为 key=value）: bad"},
      {{"cfg={x}", "bad"}, "error: JSON 值解析失败: key must be a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compose_from_arguments(c.arguments), c.error)
        << ::testing::PrintToString(c.arguments);
  }
}

// Each row also passes arguments that would fail if they were looked at, so a correct result
// proves they were skipped. Empty text means an empty object, but three blanks are an error at
// column 3: this text is not trimmed the way standard input is.
TEST(JsonOptionBody, ReadsTheTextAndIgnoresArguments) {
  const std::vector<std::string> malformed = {"novalue", "cfg={x}"};
  struct Case {
    std::string text;
    std::string body;
  };
  const Case cases[] = {
      {"", "{}"},
      {"   ", "error: --json 解析失败: EOF while parsing a value at line 1 column 3"},
      {"{x}", "error: --json 解析失败: key must be a string at line 1 column 2"},
      {" \n{\"b\":1,\"a\":\"x\",\"b\":2}\t", R"({"a":"x","b":2})"},
      {"[1,\"two\"]", R"([1,"two"])"},
      {"\"text\"", R"("text")"},
      {"12", "12"},
      // Only JSON white space surrounds the text; an ideographic space is not.
      {"\xE3\x80\x80{}", "error: --json 解析失败: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_or_error(compose_request_body(false, c.text, malformed)), c.body) << c.text;
  }
}

TEST(StdinBody, FromBytes) {
  struct Case {
    std::string bytes;
    std::string body;
  };
  const Case cases[] = {
      {"", "{}"},
      {" \n\t\xE3\x80\x80\xC2\x85", "{}"},
      {"[1]\n", "[1]"},
      {"\xE3\x80\x80{\"b\":1,\"a\":2}\xE3\x80\x80", R"({"a":2,"b":1})"},
      {"\"only a string\"", R"("only a string")"},
      {"\xFF", "error: 读取 stdin JSON 失败: stream did not contain valid UTF-8"},
      {"{\"a\":\"\xC0\xAF\"}", "error: 读取 stdin JSON 失败: stream did not contain valid UTF-8"},
      // Positions count within the trimmed text.
      {"\n\n  {x}", "error: 读取 stdin JSON 失败: key must be a string at line 1 column 2"},
      {"[1,\n2", "error: 读取 stdin JSON 失败: EOF while parsing a list at line 2 column 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_or_error(body_from_stdin_bytes(c.bytes)), c.body) << c.bytes;
  }
}

// Puts something else on descriptor 0 for one test and restores it afterwards.
class StdinReplaced : public ::testing::Test {
 protected:
  // The duplicate keeps the original open file alive while descriptor 0 is replaced or closed;
  // TearDown copies it back, also after a failed or skipped test body.
  void SetUp() override { saved_ = ::dup(STDIN_FILENO); }
  void TearDown() override {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // The write happens before anything reads, so the bytes have to fit in the pipe's buffer or this
  // would block. Closing the write end afterwards is what lets the reader see end of file.
  void use_pipe_holding(const std::string& bytes) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  int saved_ = -1;
};

// Both the --json text and the argument are malformed, so success shows that neither was parsed.
TEST_F(StdinReplaced, StdinWinsOverEverythingElse) {
  use_pipe_holding(" {\"from\":\"stdin\"} ");
  const std::vector<std::string> malformed = {"novalue"};
  EXPECT_EQ(compact_or_error(compose_request_body(true, std::string("{bad"), malformed)),
            R"({"from":"stdin"})");
}

// A read from a closed descriptor fails with EBADF, yet the expected body is {} and not an error,
// unlike the directory below.
TEST_F(StdinReplaced, ClosedStdinIsEmpty) {
  ::close(STDIN_FILENO);
  EXPECT_EQ(compact_or_error(compose_request_body(true, std::nullopt, {})), "{}");
}

TEST_F(StdinReplaced, ReadFailureNamesTheSystemError) {
  // Opening a directory for reading works but read on it fails with EISDIR, which gives a
  // dependable system error without special rights.
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  ::dup2(directory, STDIN_FILENO);
  ::close(directory);
  EXPECT_EQ(compact_or_error(compose_request_body(true, std::nullopt, {})),
            "error: 读取 stdin JSON 失败: Is a directory (os error 21)");
}

TEST_F(StdinReplaced, TerminalIsNotRead) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
    // Some environments offer no pseudo-terminals, which says nothing about the code under test,
    // so the test is skipped there.
    GTEST_SKIP() << "no pseudo-terminal";
  }
  // The replica side is what a program sees as its terminal, and it can be opened only after
  // grantpt and unlockpt. O_NOCTTY keeps it from becoming the test's controlling terminal.
  const int replica = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(replica, 0);
  ::dup2(replica, STDIN_FILENO);
  ::close(replica);
  // Nothing is ever written to the terminal, so a read would block the test.
  EXPECT_EQ(compact_or_error(compose_request_body(true, std::string("{bad"), {})), "{}");
  ::close(terminal);
}

}  // namespace velquoran
