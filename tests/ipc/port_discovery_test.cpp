#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/options.h"
#include "common/environment.h"
#include "common/unicode_text.h"
#include "ipc/port_discovery.h"
#include "support/fake_ipc_server.h"

namespace velquoran {

namespace {

const std::string GET_PORT_LINE = "{\"action\":\"getPort\"}\n";
const std::string GET_VERSION_LINE = "{\"action\":\"getVersion\"}\n";

// Every test starts with the port variable unset and leaves it as it found it.
class PortDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv(PORT_VARIABLE)) saved_ = value;
    ::unsetenv(PORT_VARIABLE);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv(PORT_VARIABLE, saved_->c_str(), 1);
    } else {
      ::unsetenv(PORT_VARIABLE);
    }
  }

  // No server at all when `steps` is empty.
  static void serve(FakeIpcServer& server, std::vector<IpcServerStep> steps) {
    if (steps.empty()) {
      const auto cleared = clear_ipc_socket_path();
      ASSERT_TRUE(cleared.has_value()) << cleared.error();
      return;
    }
    const auto started = server.start(std::move(steps));
    ASSERT_TRUE(started.has_value()) << started.error();
  }

 private:
  std::optional<std::string> saved_;
};

// The options come from read_cli_options, so the variable's first use (as the option text's
// starting value) and its second use here are both in play.
TEST_F(PortDiscoveryTest, TakesTheFirstSourceThatGivesAPort) {
  struct Case {
    const char* label;
    std::vector<std::string> arguments;        // before the subcommand
    std::optional<std::string> variable;       // VELQUORAN_LOCAL_API_PORT
    std::optional<std::string> desktop_reply;  // nothing: no desktop client
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"option", {"-p", "7000"}, "7100", "{\"port\":7200}", "7000"},
      {"option trimmed", {"--port= \t7000\u3000"}, std::nullopt, "{\"port\":7200}", "7000"},
      {"variable without option", {}, " 7100 ", "{\"port\":7200}", "7100"},
      {"desktop number", {}, std::nullopt, "{\"port\":7200}\n", "7200"},
      {"desktop string trimmed", {}, std::nullopt, "{\"port\":\" 7300 \"}", "7300"},
      {"desktop blank string", {}, std::nullopt, "{\"port\":\"  \"}", "6873"},
      {"desktop true", {}, std::nullopt, "{\"port\":true}", "6873"},
      {"desktop without port", {}, std::nullopt, "{\"pid\":1}", "6873"},
      {"desktop array", {}, std::nullopt, "[{\"port\":7200}]", "6873"},
      {"no desktop", {}, std::nullopt, std::nullopt, "6873"},
      {"fraction kept", {}, std::nullopt, "{\"port\":6873.0}", "6873.0"},
      {"exponent written out", {}, std::nullopt, "{\"port\":6.873e3}", "6873.0"},
      {"negative kept", {}, std::nullopt, "{\"port\":-1}", "-1"},
      {"blank option: desktop beats variable", {"--port="}, "7100", "{\"port\":7200}", "7200"},
      {"blank option, no desktop: variable", {"-p", " "}, " 7100 ", std::nullopt, "7100"},
      {"blank option, unusable port: variable", {"--port="}, "7100", "{\"port\":null}", "7100"},
      {"blank variable", {}, "   ", std::nullopt, "6873"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<IpcServerStep> steps;
    if (c.desktop_reply) steps.push_back(answer_with(*c.desktop_reply));
    FakeIpcServer server;
    ASSERT_NO_FATAL_FAILURE(serve(server, std::move(steps)));
    if (c.variable) ::setenv(PORT_VARIABLE, c.variable->c_str(), 1);
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("start-browser");
    const auto options = read_cli_options(arguments);
    ASSERT_TRUE(options.has_value()) << options.error();

    EXPECT_EQ(resolve_port(options->port_text), c.expected);

    server.stop();
    ::unsetenv(PORT_VARIABLE);
    // The desktop client is asked only when the option text is blank.
    const bool asks_desktop = trim_white_space(options->port_text).empty();
    EXPECT_EQ(server.received(), asks_desktop && c.desktop_reply
                                     ? std::vector<std::string>{GET_PORT_LINE}
                                     : std::vector<std::string>{});
  }
}

// What run_client_version wrote to standard output.
struct CapturedRun {
  RunOutcome outcome;
  std::string out;
};

CapturedRun run_client_version_captured() {
  std::fflush(stdout);
  std::FILE* sink = std::tmpfile();
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(sink), STDOUT_FILENO);
  CapturedRun run{.outcome = run_client_version()};
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::rewind(sink);
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, sink)) > 0;) run.out.append(chunk, n);
  std::fclose(sink);
  return run;
}

constexpr const char* CANNOT_CONNECT =
    "{\n"
    "  \"code\": 1,\n"
    "  \"msg\": \"无法连接 Velquoran 客户端 CLI IPC Server，请确认客户端已启动\"\n"
    "}\n";
constexpr const char* NO_VERSION =
    "{\n"
    "  \"code\": 1,\n"
    "  \"msg\": \"无法从 Velquoran 客户端 CLI IPC Server 获取版本号\"\n"
    "}\n";

std::string success_text(const std::string& pid, const std::string& version) {
  return "{\n  \"code\": 0,\n  \"data\": {\n    \"pid\": " + pid +
         ",\n    \"version\": " + version + "\n  },\n  \"msg\": \"Success\"\n}\n";
}

TEST_F(PortDiscoveryTest, ClientVersionOutcomes) {
  struct Case {
    const char* label;
    std::vector<IpcServerStep> steps;
    std::string expected_out;
    int expected_status;
    std::vector<std::string> expected_requests;
  };
  const IpcServerStep hang_up{IpcServerAction::kCloseBeforeReading};
  const IpcServerStep no_answer{IpcServerAction::kCloseWithoutWriting};
  const std::vector<Case> cases = {
      {"pid and version",
       {answer_with("{\"version\":\"2.5.1\",\"pid\":4242,\"extra\":{\"code\":500}}\n")},
       success_text("4242", "\"2.5.1\""),
       0,
       {GET_VERSION_LINE}},
      {"no pid, version kept untrimmed",
       {answer_with("{\"version\":\" 2.5.1 \"}")},
       success_text("null", "\" 2.5.1 \""),
       0,
       {GET_VERSION_LINE}},
      {"pid copied whatever its type",
       {answer_with("{\"version\":\"\",\"pid\":[\"a\"]}")},
       success_text("[\n      \"a\"\n    ]", "\"\""),
       0,
       {GET_VERSION_LINE}},
      {"version nested: no getPort try",
       {answer_with("{\"data\":{\"version\":\"2.5.1\"}}"), answer_with("{\"version\":\"9\"}")},
       NO_VERSION,
       1,
       {GET_VERSION_LINE}},
      {"version as a number",
       {answer_with("{\"version\":2.5}")},
       NO_VERSION,
       1,
       {GET_VERSION_LINE}},
      {"getVersion hangs up, getPort carries the version",
       {hang_up, answer_with("{\"port\":6873,\"version\":\"2.5.1\"}")},
       success_text("null", "\"2.5.1\""),
       0,
       {"", GET_PORT_LINE}},
      {"neither answers",
       {no_answer, no_answer},
       CANNOT_CONNECT,
       1,
       {GET_VERSION_LINE, GET_PORT_LINE}},
      {"no desktop client", {}, CANNOT_CONNECT, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeIpcServer server;
    ASSERT_NO_FATAL_FAILURE(serve(server, c.steps));

    const CapturedRun run = run_client_version_captured();

    server.stop();
    EXPECT_EQ(run.out, c.expected_out);
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error();
    EXPECT_EQ(*run.outcome, c.expected_status);
    EXPECT_EQ(server.received(), c.expected_requests);
  }
}

TEST_F(PortDiscoveryTest, ClientVersionReportsAFailedWriteToStandardOutput) {
  FakeIpcServer server;
  ASSERT_NO_FATAL_FAILURE(serve(server, {answer_with("{\"version\":\"2.5.1\"}")}));
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);

  const RunOutcome outcome = run_client_version();

  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  std::signal(SIGPIPE, previous);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("写入标准输出失败: ")) << outcome.error();
}

}  // namespace

}  // namespace velquoran
