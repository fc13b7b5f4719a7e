#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_process.h"
#include "support/cli_texts.h"
#include "support/fake_http_server.h"
#include "support/fake_ipc_server.h"

namespace velquoran {

// Servers that misbehave, and a reader that goes away, against the real binary. Whatever the
// fault, the run ends by itself with a status that tells it, and no signal.

namespace {

using namespace std::chrono_literals;

const std::string TIMEOUT_PRINTED = timeout_object(1);
const std::string BROKEN_PIPE = "写入标准输出失败: Broken pipe (os error 32)\n";

std::string sending_failed(std::uint16_t port) {
  return REQUEST_FAILED +
         "error sending request for url (http://127.0.0.1:" + std::to_string(port) +
         "/api/v1/browser/start)\n";
}

FakeConnection sends(std::vector<FakeStep> steps) {
  return FakeConnection{.steps = std::move(steps)};
}

void expect_ended_by_itself(const CliResult& r, const std::string& label) {
  EXPECT_FALSE(r.timed_out) << label;
  EXPECT_EQ(r.signal, 0) << label;
}

TEST(FaultMatrixE2E, LocalApiServerFaults) {
  struct Case {
    std::string label;
    FakeConnection connection;
    std::string out;
    std::string err;  // "SEND" stands for the sending failure of this server's port
    int status;
  };
  const std::string big_line = "x-big: " + std::string(1 << 20, 'a') + "\r\n";
  FakeConnection header_trickle;
  header_trickle.steps.push_back({.bytes = "HTTP/1.1 200 OK\r\n"});
  for (int i = 0; i < 20; ++i)
    header_trickle.steps.push_back({.pause = 200ms, .bytes = "x: y\r\n"});

  const Case cases[] = {
      {"head cut short", sends({{.bytes = "HTTP/1.1 200 OK\r\ncontent-le"}}), "", "SEND", 2},
      {"body cut short", sends({{.bytes = http_head(200, {"content-length: 100"}) + "{\"code\""}}),
       "", READ_FAILED, 2},
      {"length far beyond any memory",
       sends({{.bytes = http_head(200, {"content-length: 100000000000"}) + "{}"}}), "", READ_FAILED,
       2},
      {"chunked body cut short",
       sends({{.bytes = http_head(200, {"transfer-encoding: chunked"}) + "6\r\n{\"co"}}), "",
       READ_FAILED, 2},
      {"closed without a byte", sends({}), "", "SEND", 2},
      {"garbage status line", sends({{.bytes = "SSH-2.0-OpenSSH_9.2\r\n\r\n"}}), "", "SEND", 2},
      {"status that is no number", sends({{.bytes = "HTTP/1.1 2x0 OK\r\n\r\n"}}), "", "SEND", 2},
      {"1 MB header line", sends({{.bytes = "HTTP/1.1 200 OK\r\n" + big_line + "\r\n{}"}}), "",
       "SEND", 2},
      {"head that never ends: silence",
       sends({{.bytes = "HTTP/1.1 200 OK\r\nx: y\r\n"}, {.pause = 5s, .bytes = "\r\n"}}),
       TIMEOUT_PRINTED, "", 124},
      {"head that never ends: a header line every 200 ms", header_trickle, TIMEOUT_PRINTED, "",
       124},
      {"several interim heads before the real one",
       sends(
           {{.bytes = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"},
            {.pause = 50ms, .bytes = "HTTP/1.1 100 Continue\r\n\r\n" + http_reply(200, OK_REPLY)}}),
       OK_PRINTED, "", 0},
      {"HTTP/1.0 without length", sends({{.bytes = "HTTP/1.0 200 OK\r\n\r\n" + OK_REPLY}}),
       OK_PRINTED, "", 0},
      {"head then silence, with a length",
       sends({{.bytes = http_head(200, {"content-length: 10"})}, {.pause = 5s, .bytes = "{}"}}), "",
       READ_FAILED, 2},
      {"head then silence, read to close",
       sends({{.bytes = "HTTP/1.0 200 OK\r\n\r\n{"}, {.pause = 5s, .bytes = "}"}}), "", READ_FAILED,
       2},
  };
  for (const Case& c : cases) {
    FakeHttpServer server({c.connection});
    const CliResult r = run_cli_process({"-p", std::to_string(server.port()), "--timeout", "1",
                                         "start-browser", "containerCode=1"});
    EXPECT_EQ(server.finish().size(), 1u) << c.label;
    expect_ended_by_itself(r, c.label);
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, c.err == "SEND" ? sending_failed(server.port()) : c.err) << c.label;
    EXPECT_EQ(r.exit_status, c.status) << c.label;
  }
}

// An IPC server at fault costs at most the exchange's bound; port discovery then goes on to
// VELQUORAN_LOCAL_API_PORT, and client-version reports that there is no usable answer.
TEST(FaultMatrixE2E, IpcServerFaults) {
  const std::string padding(5 << 20, ' ');
  struct Case {
    std::string label;
    IpcServerStep step;
    bool answers_port;  // the reply names the Local API's port, so the variable is not needed
  };
  const Case cases[] = {
      {"hangs", {IpcServerAction::kNeverAnswer}, false},
      {"answers garbage", answer_with("\x01\xFFgarbage{"), false},
      {"answers 10 MB of garbage", answer_with(std::string(10 << 20, '[')), false},
      {"answers 10 MB around the port", answer_with(padding + "{\"port\":\"PORT\"}" + padding),
       true},
      {"closes before reading", {IpcServerAction::kCloseBeforeReading}, false},
  };
  for (const Case& c : cases) {
    FakeHttpServer local_api({answer(200, OK_REPLY)}, 20s);
    const std::string port = std::to_string(local_api.port());
    IpcServerStep step = c.step;
    if (const auto at = step.reply.find("PORT"); at != std::string::npos) {
      step.reply.replace(at, 4, port);
    }
    FakeIpcServer ipc;
    const auto started = ipc.start({step}, 20s);
    ASSERT_TRUE(started.has_value()) << started.error();
    std::vector<std::string> environment;
    if (!c.answers_port) environment.push_back("VELQUORAN_LOCAL_API_PORT=" + port);
    // "--port=" leaves the option blank, so the desktop client is asked before the variable.
    const CliResult r = run_cli_process(
        {.arguments = {"--port=", "start-browser"}, .environment = environment, .time_limit = 40s});
    ipc.stop();
    EXPECT_EQ(ipc.received().size(), 1u) << c.label;
    EXPECT_EQ(local_api.finish().size(), 1u) << c.label;
    expect_ended_by_itself(r, c.label);
    EXPECT_EQ(r.out, OK_PRINTED) << c.label;
    EXPECT_EQ(r.err, "") << c.label;
    EXPECT_EQ(r.exit_status, 0) << c.label;
  }
  for (const Case& c : cases) {
    if (c.answers_port) continue;
    FakeIpcServer ipc;
    // Both actions meet the same fault.
    const auto started = ipc.start({c.step, c.step}, 20s);
    ASSERT_TRUE(started.has_value()) << started.error();
    // A server that hangs costs the exchange's bound twice.
    const CliResult r = run_cli_process({.arguments = {"client-version"}, .time_limit = 40s});
    ipc.stop();
    // A server that hangs still holds the first connection when the second arrives, which
    // then waits in the backlog until the bound cuts it too.
    const bool hangs = c.step.action == IpcServerAction::kNeverAnswer;
    EXPECT_EQ(ipc.received().size(), hangs ? 1u : 2u) << c.label;
    expect_ended_by_itself(r, c.label);
    EXPECT_EQ(r.out,
              "{\n  \"code\": 1,\n  \"msg\": \"无法连接 Velquoran 客户端 CLI IPC "
              "Server，请确认客户端已启动\"\n}\n")
        << c.label;
    EXPECT_EQ(r.exit_status, 1) << c.label;
  }
}

// Writing to a pipe nobody reads is an ordinary write error: status 2 and a message, never
// death by SIGPIPE, on every path that prints.
TEST(FaultMatrixE2E, ReaderOfStandardOutputHasGoneAway) {
  const auto cleared = clear_ipc_socket_path();
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  const auto expect_write_error = [](std::vector<std::string> arguments) {
    const std::string label = ::testing::PrintToString(arguments);
    const CliResult r = run_cli_process(
        {.arguments = std::move(arguments), .stdout_kind = StdoutKind::kReaderGone});
    expect_ended_by_itself(r, label);
    EXPECT_EQ(r.err, BROKEN_PIPE) << label;
    EXPECT_EQ(r.exit_status, 2) << label;
  };
  for (std::vector<std::string> arguments :
       std::vector<std::vector<std::string>>{{"--version"},
                                             {},
                                             {"--help"},
                                             {"help", "start-browser"},
                                             {"help", "client-version"},
                                             {"client-version"}}) {
    expect_write_error(std::move(arguments));
  }
  {
    FakeHttpServer replying({answer(200, OK_REPLY)});
    expect_write_error({"-p", std::to_string(replying.port()), "start-browser"});
  }
  // Large replies, read while they arrive: JSON, and text that is not JSON.
  std::string large_json = "[";
  for (int i = 0; large_json.size() < (std::size_t{5} << 20); ++i) {
    large_json += R"({"b":[1,2],"a":")" + std::to_string(i) + R"("},)";
  }
  large_json += "{}]";
  for (const std::string& body : {large_json, std::string(std::size_t{2} << 20, 'x')}) {
    FakeHttpServer replying({answer(200, body)});
    expect_write_error({"-p", std::to_string(replying.port()), "start-browser"});
  }
  {
    FakeHttpServer silent({sends({{.pause = 5s, .bytes = http_reply(200, OK_REPLY)}})});
    expect_write_error({"-p", std::to_string(silent.port()), "--timeout", "1", "start-browser"});
  }
}

// With descriptor 1 closed, the descriptors the run opens for itself must not take its place:
// the time-out object, printed while the HTTP client is still open, would land in one of them.
TEST(FaultMatrixE2E, ClosedStandardOutputIsAWriteErrorToo) {
  for (const StdinKind stdin_kind : {StdinKind::kDevNull, StdinKind::kClosed}) {
    FakeHttpServer silent({sends({{.pause = 5s, .bytes = http_reply(200, OK_REPLY)}})});
    const CliResult r = run_cli_process(
        {.arguments = {"-p", std::to_string(silent.port()), "--timeout", "1", "start-browser"},
         .stdin_kind = stdin_kind,
         .stdout_kind = StdoutKind::kClosed});
    EXPECT_EQ(silent.finish().size(), 1u);
    expect_ended_by_itself(r, "closed standard output");
    EXPECT_EQ(r.err, "写入标准输出失败: Bad file descriptor (os error 9)\n");
    EXPECT_EQ(r.exit_status, 2);
  }
}

}  // namespace

}  // namespace velquoran
