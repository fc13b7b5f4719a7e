/*
 * Checks what client-version prints and, as important, whether the run contacts the desktop client
 * at all. A fake IPC server is given its scripted answers before the program runs; afterwards it
 * is stopped and the lines it received are compared. One test runs without that server to cover
 * the unreachable case.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/help.h"
#include "support/cli_process.h"
#include "support/fake_ipc_server.h"

namespace velquoran {

namespace {

const std::string GET_VERSION_LINE = "{\"action\":\"getVersion\"}\n";

class ClientVersionE2E : public ::testing::Test {
 protected:
  // A fatal assertion leaves only this helper, not the test that called it, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop there as well.
  void serve(std::vector<IpcServerStep> steps) {
    const auto started = server_.start(std::move(steps));
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  // What the desktop client saw, once the run is over.
  std::vector<std::string> requests() {
    // Stopping comes first, so the list is read only after serving has ended; the next run needs
    // serve() again.
    server_.stop();
    return server_.received();
  }

  FakeIpcServer server_;
};

TEST_F(ClientVersionE2E, PrintsTheDesktopClientsVersion) {
  const std::vector<std::vector<std::string>> invocations = {
      {"client-version"},
      {"client-version", "extra=1", "not-a-pair"},
      {"--port", "7000", "client-version"},
  };
  for (const auto& arguments : invocations) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    // Each invocation gets a freshly started server with one answer, because requests() stopped
    // the previous one. The same output is expected each time, so surplus words and --port must
    // not matter.
    ASSERT_NO_FATAL_FAILURE(serve({answer_with("{\"pid\":4242,\"version\":\"2.5.1\"}\n")}));

    const CliResult r = run_cli_process(arguments);

    EXPECT_EQ(r.out,
              "{\n"
              "  \"code\": 0,\n"
              "  \"data\": {\n"
              "    \"pid\": 4242,\n"
              "    \"version\": \"2.5.1\"\n"
              "  },\n"
              "  \"msg\": \"Success\"\n"
              "}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(requests(), std::vector<std::string>{GET_VERSION_LINE});
  }
}

// A plain TEST without the fixture, since no server may be listening. The failure is still a JSON
// object on standard output, with code 1 matching the exit status.
TEST(ClientVersionE2ENoServer, ReportsThatTheDesktopClientIsUnreachable) {
  const auto cleared = clear_ipc_socket_path();
  ASSERT_TRUE(cleared.has_value()) << cleared.error();

  const CliResult r = run_cli_process({"client-version"});

  EXPECT_EQ(r.out,
            "{\n"
            "  \"code\": 1,\n"
            "  \"msg\": \"无法连接 Velquoran 客户端 CLI IPC Server，请确认客户端已启动\"\n"
            "}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 1);
}

TEST_F(ClientVersionE2E, HelpFlagPrintsHelpWithoutAsking) {
  // An answer is ready although none should be fetched, so the empty request list shows that the
  // run did not ask, not that it could not.
  ASSERT_NO_FATAL_FAILURE(serve({answer_with("{\"version\":\"2.5.1\"}")}));

  const CliResult r = run_cli_process({"client-version", "-h"});

  EXPECT_EQ(r.out, client_version_help_text());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

// The body is checked before the desktop client is asked for the port.
TEST_F(ClientVersionE2E, BodyErrorEndsTheRunBeforeAnyConnection) {
  ASSERT_NO_FATAL_FAILURE(serve({answer_with("{\"port\":7200}")}));

  const CliResult r = run_cli_process({"start-browser", "badtoken"});

  EXPECT_EQ(r.out, "");
  // Only the presence of a message is required here, not its wording; the next check rules out the
  // one message that would also give status 2 too early.
  EXPECT_NE(r.err, "");
  // The subcommand itself is known: the run must have got as far as the body.
  EXPECT_EQ(r.err.find("未知子命令"), std::string::npos) << r.err;
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

}  // namespace

}  // namespace velquoran
