#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/cli_process.h"
#include "support/fake_http_server.h"

namespace velquoran {

// Input built to break the program, through the real binary: none of it may crash it, and
// none of it may send a request that the input does not plainly ask for.

namespace {

using namespace std::chrono_literals;

const std::string OK_REPLY = R"({"code":0})";
const std::string OK_PRINTED = "{\n  \"code\": 0\n}\n";
const std::string BUILDER_ERROR =
    "请求失败：请确认 Velquoran 主程序已启动、Local API 已就绪且已登录；若端口非默认，请使用 -p "
    "指定。\nbuilder error\n";

// The longest single argument Linux passes to a program (MAX_ARG_STRLEN, NUL included).
constexpr std::size_t LONGEST_ARGUMENT = 128 * 1024 - 1;

std::string expected_post(std::uint16_t port, std::optional<std::string> key,
                          std::string_view body) {
  std::string request = "POST /api/v1/browser/start HTTP/1.1\r\ncontent-type: application/json\r\n";
  if (key) request += "authorization: " + *key + "\r\n";
  request += "accept: */*\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  request += "host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  return request + std::string(body);
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

struct Refusal {
  std::string label;
  // "-p" and the server's port are put in front of the arguments, and the port replaces "PORT"
  // in them.
  CliInvocation invocation;
  std::string err;
};

// Each run must end with its message and status 2 before anything reaches the server.
void expect_refused_without_a_request(std::vector<Refusal> cases) {
  for (Refusal& c : cases) {
    FakeHttpServer server({answer(200, OK_REPLY)});
    const std::string port = std::to_string(server.port());
    for (std::string& argument : c.invocation.arguments) {
      if (const auto at = argument.find("PORT"); at != std::string::npos) {
        argument.replace(at, 4, port);
      }
    }
    c.invocation.arguments.insert(c.invocation.arguments.begin(), {"-p", port});
    const CliResult r = run_cli_process(c.invocation);
    EXPECT_TRUE(server.finish().empty()) << c.label << ": a request was sent";
    EXPECT_FALSE(r.timed_out) << c.label;
    EXPECT_EQ(r.signal, 0) << c.label;
    EXPECT_EQ(r.out, "") << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_EQ(r.exit_status, 2) << c.label;
  }
}

// Deep nesting stops at the 128th level, however deep the text goes on.
TEST(HostileInputE2E, NestingBeyondTheLimitIsRefusedEarly) {
  const std::string million_arrays = std::string(1'000'000, '[');
  const std::string million_objects = repeated("{\"a\":", 1'000'000);
  expect_refused_without_a_request({
      {"--json as deep as an argument can be",
       {.arguments = {"start-browser", "--json", std::string(LONGEST_ARGUMENT, '[')}},
       "--json 解析失败: recursion limit exceeded at line 1 column 128\n"},
      {"key=value as deep as an argument can be",
       {.arguments = {"start-browser", "k=" + std::string(LONGEST_ARGUMENT / 2 - 1, '[') +
                                           std::string(LONGEST_ARGUMENT / 2 - 1, ']')}},
       "JSON 值解析失败: recursion limit exceeded at line 1 column 128\n"},
      {"a million arrays on standard input",
       {.arguments = {"start-browser", "--json-stdin"},
        .stdin_kind = StdinKind::kData,
        .stdin_data = million_arrays},
       "读取 stdin JSON 失败: recursion limit exceeded at line 1 column 128\n"},
      {"a million objects on standard input",
       {.arguments = {"start-browser", "--json-stdin"},
        .stdin_kind = StdinKind::kData,
        .stdin_data = million_objects},
       "读取 stdin JSON 失败: recursion limit exceeded at line 1 column 636\n"},
  });
}

TEST(HostileInputE2E, TextThatIsNotAllowedInJsonOrIsNotUtf8) {
  expect_refused_without_a_request({
      {"escaped lone leading surrogate",
       {.arguments = {"start-browser", "--json", R"({"a":"\ud800"})"}},
       "--json 解析失败: unexpected end of hex escape at line 1 column 13\n"},
      {"escaped lone trailing surrogate",
       {.arguments = {"start-browser", "--json", R"(["\udc00"])"}},
       "--json 解析失败: lone leading surrogate in hex escape at line 1 column 8\n"},
      {"leading surrogate before another one",
       {.arguments = {"start-browser", "--json", R"("\ud800\ud800")"}},
       "--json 解析失败: lone leading surrogate in hex escape at line 1 column 13\n"},
      {"raw NUL inside a string on standard input",
       {.arguments = {"start-browser", "--json-stdin"},
        .stdin_kind = StdinKind::kData,
        .stdin_data = std::string("{\"a\":\"x\0y\"}", 11)},
       "读取 stdin JSON 失败: control character (\\u0000-\\u001F) found while parsing a string "
       "at line 1 column 8\n"},
      {"raw NUL after the value on standard input",
       {.arguments = {"start-browser", "--json-stdin"},
        .stdin_kind = StdinKind::kData,
        .stdin_data = std::string("{}\0", 3)},
       "读取 stdin JSON 失败: trailing characters at line 1 column 3\n"},
      {"surrogate encoded in UTF-8 form on standard input",
       {.arguments = {"start-browser", "--json-stdin"},
        .stdin_kind = StdinKind::kData,
        .stdin_data = "\"\xED\xA0\x80\""},
       "读取 stdin JSON 失败: stream did not contain valid UTF-8\n"},
      {"surrogate encoded in UTF-8 form in an argument",
       {.arguments = {"start-browser", "a=\xED\xA0\x80"}},
       "参数不是有效的 UTF-8 文本: 第 4 个参数\n"},
      {"truncated sequence in an option value",
       {.arguments = {"--local-api-key", "k\xE4\xB8", "start-browser"}},
       "参数不是有效的 UTF-8 文本: 第 4 个参数\n"},
  });
}

TEST(HostileInputE2E, NulEscapesTravelEscaped) {
  FakeHttpServer server({answer(200, OK_REPLY)});
  const CliResult r = run_cli_process(
      {"-p", std::to_string(server.port()), "start-browser", "--json", R"({"a":"x\u0000y"})"});
  const auto requests = server.finish();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], expected_post(server.port(), std::nullopt, R"({"a":"x\u0000y"})"));
  EXPECT_EQ(r.exit_status, 0);
}

// Values that are not valid UTF-8 count as unset: no key is sent and the time limit is 30.
TEST(HostileInputE2E, EnvironmentValuesThatAreNotUtf8CountAsUnset) {
  FakeHttpServer server({answer(200, OK_REPLY)});
  const CliResult r = run_cli_process(
      {.arguments = {"-p", std::to_string(server.port()), "start-browser"},
       .environment = {"VELQUORAN_LOCAL_API_KEY=k\xED\xA0\x80", "VELQUORAN_CLI_TIMEOUT=\xFF",
                       "VELQUORAN_LOCAL_API_PORT=\xC0\x80"}});
  const auto requests = server.finish();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], expected_post(server.port(), std::nullopt, "{}"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

// Neither a key nor a host can add a line to the request head.
TEST(HostileInputE2E, LineBreaksInTheKeyOrHostNeverReachTheWire) {
  expect_refused_without_a_request({
      {"key from the environment with an injected header",
       {.arguments = {"start-browser"},
        .environment = {"VELQUORAN_LOCAL_API_KEY=k\r\nx-injected: 1"}},
       "Local API Key 不合法: failed to parse header value\n"},
      {"key option with a lone line feed",
       {.arguments = {"--local-api-key=k\nx", "start-browser"}},
       "Local API Key 不合法: failed to parse header value\n"},
      {"host with an injected header",
       {.arguments = {"-H", "127.0.0.1\r\nx-injected: 1", "start-browser"}},
       BUILDER_ERROR},
      {"host with spaces", {.arguments = {"-H", "127.0.0.1 x", "start-browser"}}, BUILDER_ERROR},
  });
  // Line breaks at the ends are white space of the key, and the URL rules drop them from the
  // host: what goes out is the plain request.
  FakeHttpServer server({answer(200, OK_REPLY)});
  const CliResult r = run_cli_process(
      {.arguments = {"-H", "127.0.0.1\r\n", "-p", std::to_string(server.port()), "start-browser"},
       .environment = {"VELQUORAN_LOCAL_API_KEY=\r\nkey\r\n"}});
  const auto requests = server.finish();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], expected_post(server.port(), "key", "{}"));
  EXPECT_EQ(r.exit_status, 0);
}

// The host and port texts name the place of the request and nothing else: text that would
// end the URL's authority early would send the request, key included, somewhere else.
TEST(HostileInputE2E, HostOrPortThatWouldNameAnotherPlace) {
  expect_refused_without_a_request({
      {"port followed by a path",
       {.arguments = {"-p", "PORT/evil?", "start-browser"}},
       BUILDER_ERROR},
      {"port that makes the host credentials",
       {.arguments = {"-p", "1@127.0.0.1:PORT", "start-browser"}},
       BUILDER_ERROR},
      {"host followed by a path",
       {.arguments = {"-H", "127.0.0.1:PORT/x?", "-p", "1", "start-browser"}},
       BUILDER_ERROR},
      {"host followed by a fragment",
       {.arguments = {"-H", "127.0.0.1:PORT#", "-p", "1", "start-browser"}},
       BUILDER_ERROR},
      {"host followed by a backslash",
       {.arguments = {"-H", "127.0.0.1:PORT\\x", "-p", "1", "start-browser"}},
       BUILDER_ERROR},
  });
}

// The longest arguments the system passes, one alone and eight making a megabyte, are sent.
TEST(HostileInputE2E, LongestArgumentsAreSentWhole) {
  const std::string value(LONGEST_ARGUMENT - 2, 'v');
  FakeHttpServer server({answer(200, OK_REPLY), answer(200, OK_REPLY)});
  const std::string port = std::to_string(server.port());
  const CliResult one = run_cli_process({"-p", port, "start-browser", "k=" + value});
  std::vector<std::string> arguments = {"-p", port, "start-browser"};
  std::string body = "{";
  for (char key = 'a'; key < 'i'; ++key) {
    arguments.push_back(std::string(1, key) + "=" + value);
    body += std::string(key == 'a' ? "" : ",") + "\"" + key + "\":\"" + value + "\"";
  }
  body += "}";
  const CliResult eight = run_cli_process(arguments);
  const auto requests = server.finish();

  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], expected_post(server.port(), std::nullopt, "{\"k\":\"" + value + "\"}"));
  EXPECT_EQ(requests[1], expected_post(server.port(), std::nullopt, body));
  EXPECT_EQ(one.exit_status, 0);
  EXPECT_EQ(eight.exit_status, 0);
}

// A 100 MB body on standard input is read, checked and sent whole.
TEST(HostileInputE2E, HundredMegabytesOnStandardInputAreSent) {
  const std::size_t size = 100 << 20;
  std::string input = "{\"blob\":\"";
  input.append(size - input.size() - 2, 'x');
  input += "\"}";
  FakeHttpServer server({answer(200, OK_REPLY)}, 110s);
  const CliResult r = run_cli_process(
      {.arguments = {"-p", std::to_string(server.port()), "start-browser", "--json-stdin"},
       .stdin_kind = StdinKind::kData,
       .stdin_data = input,
       .time_limit = 100s});
  const auto requests = server.finish();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_EQ(requests.size(), 1u);
  // The input has no white space, so the compact body is the input itself.
  EXPECT_TRUE(request_body(requests[0]) == input) << "body of " << requests[0].size() << " bytes";
}

}  // namespace

}  // namespace velquoran
