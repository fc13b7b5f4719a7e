#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_process.h"
#include "support/cli_texts.h"
#include "support/fake_http_server.h"

namespace velquoran {

// The exchange against servers and proxies that keep sending, answer before the request is
// in, send what the parser does not expect, or sit behind host texts that are not plain ASCII
// names. Every run names its port with "-p", so no desktop-client socket is asked.

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct TimedRun {
  CliResult result;
  std::chrono::milliseconds elapsed{0};
};

TimedRun timed_run(const CliInvocation& invocation) {
  const Clock::time_point start = Clock::now();
  TimedRun run{.result = run_cli_process(invocation)};
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return run;
}

// A peer that never stops sending meets the limit all the same: before the reply head it is a
// time-out, in the body a read error, and what is neither head nor body is capped in size, so
// the run ends at once instead of growing.
TEST(HttpHostilePeersE2E, TimeLimitAndMemoryHoldWhileTheServerKeepsSending) {
  const std::string chunked_head = http_head(200, {"transfer-encoding: chunked"});
  struct Case {
    const char* label;
    std::vector<FakeStep> steps;
    std::string out;
    std::string err;
    int exit_status;
    std::chrono::milliseconds at_most;
    bool body_grows;  // the body itself may take memory, bounded by the time only
  };
  const Case cases[] = {
      {"interim heads without end",
       {{.bytes = repeated("HTTP/1.1 100 Continue\r\n\r\n", 2000), .repeat_for = 12s}},
       timeout_object(2),
       "",
       124,
       5s,
       false},
      {"1-byte chunks without end",
       {{.bytes = chunked_head}, {.bytes = repeated("1\r\nx\r\n", 10000), .repeat_for = 12s}},
       "",
       READ_FAILED,
       2,
       7s,
       true},
      {"a chunk extension without end",
       {{.bytes = chunked_head + "1;name="}, {.bytes = std::string(65536, 'v'), .repeat_for = 12s}},
       "",
       READ_FAILED,
       2,
       7s,
       false},
      {"trailers without end",
       {{.bytes = chunked_head + "1\r\nx\r\n0\r\n"},
        {.bytes = repeated("x-trailer: value\r\n", 4000), .repeat_for = 12s}},
       "",
       READ_FAILED,
       2,
       7s,
       false},
      {"header lines without end",
       {{.bytes = "HTTP/1.1 200 OK\r\n"},
        {.bytes = repeated("x-header: value\r\n", 4000), .repeat_for = 12s}},
       "",
       "SENDING FAILURE",
       2,
       5s,
       false},
  };
  for (const Case& c : cases) {
    FakeHttpServer server({FakeConnection{.steps = c.steps}}, 30s);
    const TimedRun run = timed_run(
        {.arguments = {"-p", std::to_string(server.port()), "--timeout", "2", "browser-status"}});
    server.finish();
    const std::string err =
        c.err == "SENDING FAILURE"
            ? sending_failure("http://127.0.0.1:" + std::to_string(server.port()) +
                              "/api/v1/browser/all-browser-status")
            : c.err;
    EXPECT_EQ(run.result.out, c.out) << c.label;
    EXPECT_EQ(run.result.err, err) << c.label;
    EXPECT_EQ(run.result.exit_status, c.exit_status) << c.label;
    EXPECT_LT(run.elapsed, c.at_most) << c.label;
    if (!c.body_grows) {
      EXPECT_LT(run.result.peak_memory_kb, 200 * 1024) << c.label;
    }
  }
}

TEST(HttpHostilePeersE2E, UnusualHeadsFromServers) {
  FakeHttpServer big_value({answer(200, OK_REPLY, {"x-large: " + std::string(70000, 'a')})});
  const CliResult big = run_cli_process({"-p", std::to_string(big_value.port()), "start-browser"});
  big_value.finish();
  EXPECT_EQ(big.out, "");
  EXPECT_EQ(big.err, sending_failure("http://127.0.0.1:" + std::to_string(big_value.port()) +
                                     "/api/v1/browser/start"));
  EXPECT_EQ(big.exit_status, 2);

  // A status line without a reason phrase is read like any other.
  const std::string text_body = "gone";
  FakeHttpServer no_reason(
      {FakeConnection{
           .steps = {{.bytes = "HTTP/1.1 200\r\ncontent-length: " +
                               std::to_string(OK_REPLY.size()) + "\r\n\r\n" + OK_REPLY}}},
       FakeConnection{.steps = {{.bytes = "HTTP/1.1 410\r\nx-a: b\r\ncontent-length: 4\r\n\r\n" +
                                          text_body}}}});
  const CliResult ok = run_cli_process({"-p", std::to_string(no_reason.port()), "start-browser"});
  const CliResult gone = run_cli_process({"-p", std::to_string(no_reason.port()), "start-browser"});
  no_reason.finish();
  EXPECT_EQ(ok.out, OK_PRINTED);
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  EXPECT_EQ(gone.out, text_body + "\n");
  EXPECT_EQ(gone.exit_status, 1) << gone.err;
}

// A body far larger than the socket buffers, so that a server that stops reading leaves the
// client's writes blocked.
std::string large_upload() {
  return R"({"blob":")" + std::string(std::size_t{24} << 20, 'u') + R"("})";
}

// A server or proxy that answers before it has read the body and then reads no more: the
// answer is printed at once, whatever the time limit, and whether the server keeps the
// connection open or closes it.
TEST(HttpHostilePeersE2E, EarlyReplyToALargeUploadIsPrinted) {
  const std::string too_large = R"({"code":413,"msg":"body too large"})";
  const std::string printed = "{\n  \"code\": 413,\n  \"msg\": \"body too large\"\n}\n";
  const std::string upload = large_upload();
  struct Case {
    const char* label;
    std::string timeout;
    bool holds_open;
  };
  for (const Case& c : {Case{"held open", "10", true}, Case{"held open, no limit", "0", true},
                        Case{"closed after the answer", "10", false}}) {
    FakeConnection early{.answer_after_head = true};
    early.steps.push_back({.bytes = http_reply(413, too_large)});
    if (c.holds_open) early.steps.push_back({.pause = 15s});
    FakeHttpServer server({early}, 30s);
    const TimedRun run = timed_run({.arguments = {"-p", std::to_string(server.port()), "--timeout",
                                                  c.timeout, "start-browser", "--json-stdin"},
                                    .stdin_kind = StdinKind::kData,
                                    .stdin_data = upload,
                                    .time_limit = 25s});
    const auto requests = server.finish();
    ASSERT_EQ(requests.size(), 1u) << c.label;
    EXPECT_TRUE(requests[0].starts_with("POST /api/v1/browser/start HTTP/1.1\r\n")) << c.label;
    EXPECT_EQ(run.result.out, printed) << c.label;
    EXPECT_EQ(run.result.err, "") << c.label;
    EXPECT_EQ(run.result.exit_status, 1) << c.label;
    EXPECT_LT(run.elapsed, 8s) << c.label;
  }

  // A proxy that wants credentials says so before the body is through.
  FakeConnection demand{.answer_after_head = true};
  demand.steps.push_back({.bytes = http_reply(407, "proxy credentials required",
                                              {"proxy-authenticate: Basic realm=\"p\""})});
  demand.steps.push_back({.pause = 15s});
  FakeHttpServer proxy({demand}, 30s);
  const TimedRun run = timed_run(
      {.arguments = {"-H", "api.example.invalid", "-p", "6873", "start-browser", "--json-stdin"},
       .environment = {"http_proxy=http://127.0.0.1:" + std::to_string(proxy.port())},
       .stdin_kind = StdinKind::kData,
       .stdin_data = upload,
       .time_limit = 25s});
  const auto requests = proxy.finish();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with(
      "POST http://api.example.invalid:6873/api/v1/browser/start HTTP/1.1\r\n"));
  EXPECT_EQ(run.result.out, "proxy credentials required\n");
  EXPECT_EQ(run.result.exit_status, 1) << run.result.err;
  EXPECT_LT(run.elapsed, 8s);
}

// A name of this machine from /etc/hosts that the resolver maps to a loopback address without
// asking any server, and which is not loopback by its spelling; nothing when there is none.
struct LoopbackName {
  std::string name;
  std::string address;
};
std::optional<LoopbackName> loopback_name_from_hosts_file() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(fields >> address) || !address.starts_with("127.")) continue;
    while (fields >> name) {
      if (!name.starts_with("localhost") && name.find('.') == std::string::npos) {
        return LoopbackName{name, address};
      }
    }
  }
  return std::nullopt;
}

// "Never through a proxy to this machine" holds for what a name stands for, not only for its
// spelling: the proxy would see the key.
TEST(HttpHostilePeersE2E, HostsThatLeadToThisMachineAreNeverProxied) {
  std::vector<std::string> hosts = {"0.0.0.0"};
  const auto named = loopback_name_from_hosts_file();
  if (named) hosts.push_back(named->name);
  for (const std::string& host : hosts) {
    for (const char* variable : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      FakeHttpServer proxy({answer(200, R"({"code":1})")});
      FakeHttpServer server({answer(200, OK_REPLY)});
      const CliResult r =
          run_cli_process({.arguments = {"-H", host, "-p", std::to_string(server.port()),
                                         "--local-api-key", "secret-key", "start-browser"},
                           .environment = {std::string(variable) +
                                           "=http://127.0.0.1:" + std::to_string(proxy.port())}});
      EXPECT_TRUE(proxy.finish().empty()) << host << " went through " << variable;
      const auto requests = server.finish();
      // The name may stand for another loopback address than the one the fake listens on.
      if (host == "0.0.0.0" || named->address == "127.0.0.1") {
        ASSERT_EQ(requests.size(), 1u) << host;
        EXPECT_NE(requests[0].find("\r\nhost: " + host + ":" + std::to_string(server.port())),
                  std::string::npos)
            << requests[0];
        EXPECT_EQ(r.out, OK_PRINTED) << host;
      }
    }
  }
  if (!named) GTEST_SKIP() << "no loopback name in /etc/hosts besides localhost";
}

// Host texts typed with full-width characters or ideographic full stops name what their ASCII
// forms name; other names go out in their "xn--" form.
TEST(HttpHostilePeersE2E, InternationalHostTextsAreMapped) {
  struct Case {
    std::string host;
    std::string host_header;  // without the port
  };
  const Case cases[] = {
      {"127\u30020\u30020\u30021", "127.0.0.1"},
      {"\uFF11\uFF12\uFF17.0.0.1", "127.0.0.1"},
      {"\uFF2C\uFF2F\uFF23\uFF21\uFF2C\uFF28\uFF2F\uFF33\uFF34", "localhost"},
  };
  for (const Case& c : cases) {
    // After mapping they are loopback destinations: the proxy stays out.
    FakeHttpServer proxy({answer(200, R"({"code":1})")});
    FakeHttpServer server({answer(200, OK_REPLY)});
    const std::string port = std::to_string(server.port());
    const CliResult r = run_cli_process(
        {.arguments = {"-H", c.host, "-p", port, "start-browser"},
         .environment = {"HTTP_PROXY=http://127.0.0.1:" + std::to_string(proxy.port())}});
    EXPECT_TRUE(proxy.finish().empty()) << c.host_header;
    const auto requests = server.finish();
    ASSERT_EQ(requests.size(), 1u) << c.host_header << ": " << r.err;
    EXPECT_NE(requests[0].find("\r\nhost: " + c.host_header + ":" + port + "\r\n"),
              std::string::npos)
        << requests[0];
    EXPECT_EQ(r.out, OK_PRINTED);
    EXPECT_EQ(r.exit_status, 0);
  }

  const CliResult named = run_cli_process({"-H", "例子.invalid", "-p", "6873", "start-browser"});
  EXPECT_EQ(named.err, sending_failure("http://xn--fsqu00a.invalid:6873/api/v1/browser/start"));
  EXPECT_EQ(named.exit_status, 2);
  // Mapping never lets a host text name a path or a port of its own.
  const CliResult slash =
      run_cli_process({"-H", "127.0.0.1\uFF0Fx", "-p", "6873", "start-browser"});
  EXPECT_EQ(slash.err, REQUEST_FAILED + "builder error\n");
}

}  // namespace

}  // namespace velquoran
