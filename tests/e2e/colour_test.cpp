/*
 * Runs the real command-line program against loopback servers and checks, byte for byte, when its
 * JSON output carries terminal colour escapes. The expected texts are assembled from the same few
 * escape constants, once plain and once painted, so a stray or misplaced escape fails the
 * comparison. The tests go from the choice between colour and plain, through output that must stay
 * untouched, to objects the program composes itself. In each exchange the server starts before the
 * run and is finished or stopped after it.
 */
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "loopback/http_request.h"
#include "support/cli_process.h"
#include "support/fake_http_server.h"
#include "support/fake_ipc_server.h"

namespace velquoran {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view KEY = "\x1b[34;1m", STRING = "\x1b[0;32m", NUMBER = "\x1b[0;39m",
                           NULL_COLOUR = "\x1b[1;30m", RESET = "\x1b[0m";

// Each token carries its own reset, so the punctuation and indentation between tokens stay
// unpainted.
std::string painted(std::string_view colour, std::string_view token) {
  return std::string(colour) + std::string(token) + std::string(RESET);
}

// The keys arrive as msg, code, data on one line, while the expected texts have them as code,
// data, msg with two-space indents. A body merely passed through would therefore fail even the
// plain cases.
constexpr std::string_view REPLY = R"({"msg":"成功","code":0,"data":[7,null]})";

const std::string PLAIN_REPLY =
    "{\n  \"code\": 0,\n  \"data\": [\n    7,\n    null\n  ],\n  \"msg\": \"成功\"\n}\n";

// Must match PLAIN_REPLY once the escapes are removed; a change to one needs the same change to
// the other.
const std::string COLOURED_REPLY =
    "{\n  " + painted(KEY, "\"code\"") + ": " + painted(NUMBER, "0") + ",\n  " +
    painted(KEY, "\"data\"") + ": [\n    " + painted(NUMBER, "7") + ",\n    " +
    painted(NULL_COLOUR, "null") + "\n  ],\n  " + painted(KEY, "\"msg\"") + ": " +
    painted(STRING, "\"成功\"") + "\n}\n";

// A run of env-list against a server that answers REPLY, with its standard output as given.
CliResult list_environments(StdoutKind stdout_kind, std::vector<std::string> environment) {
  // One scripted answer serves one run, so every case needs a fresh server and takes its port from
  // it.
  FakeHttpServer server({answer(200, REPLY)});
  CliResult result = run_cli_process(CliInvocation{
      .arguments = {"-p", std::to_string(server.port()), "env-list"},
      .environment = std::move(environment),
      .time_limit = 10s,
      .stdout_kind = stdout_kind,
  });
  server.finish();
  return result;
}

TEST(ColourE2E, TheTerminalAndTheEnvironmentDecide) {
  struct Case {
    StdoutKind stdout_kind;
    std::vector<std::string> environment;
    bool coloured;
  };
  // The rows fix the precedence. A non-empty NO_COLOR, even "0", or TERM=dumb turns colour off and
  // also beats CLICOLOR_FORCE=1. An empty NO_COLOR counts as unset. CLICOLOR_FORCE matters only
  // for a pipe, where "1" or "yes" forces colour but an empty value or "0" does not; on a terminal
  // "0" leaves colour on.
  const Case cases[] = {
      {StdoutKind::kTerminal, {"TERM=xterm-256color"}, true},
      {StdoutKind::kTerminal, {}, true},  // no TERM at all is no dumb terminal
      {StdoutKind::kTerminal, {"TERM=xterm", "NO_COLOR="}, true},
      {StdoutKind::kTerminal, {"TERM=xterm", "CLICOLOR_FORCE=0"}, true},
      {StdoutKind::kTerminal, {"TERM=xterm", "NO_COLOR=1"}, false},
      {StdoutKind::kTerminal, {"TERM=xterm", "NO_COLOR=0"}, false},
      {StdoutKind::kTerminal, {"TERM=dumb"}, false},
      {StdoutKind::kTerminal, {"TERM=dumb", "CLICOLOR_FORCE=1"}, false},
      {StdoutKind::kTerminal, {"TERM=xterm", "NO_COLOR=1", "CLICOLOR_FORCE=1"}, false},
      {StdoutKind::kPipe, {"TERM=xterm"}, false},
      {StdoutKind::kPipe, {"TERM=xterm", "CLICOLOR_FORCE="}, false},
      {StdoutKind::kPipe, {"TERM=xterm", "CLICOLOR_FORCE=0"}, false},
      {StdoutKind::kPipe, {"TERM=xterm", "CLICOLOR_FORCE=1"}, true},
      {StdoutKind::kPipe, {"CLICOLOR_FORCE=yes"}, true},
  };
  for (const Case& c : cases) {
    // The checks below are shared by all rows, so the trace tells which environment and output
    // kind failed.
    SCOPED_TRACE(testing::PrintToString(c.environment) +
                 (c.stdout_kind == StdoutKind::kTerminal ? " on a terminal" : " into a pipe"));
    const CliResult r = list_environments(c.stdout_kind, c.environment);
    EXPECT_EQ(r.out, c.coloured ? COLOURED_REPLY : PLAIN_REPLY);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(ColourE2E, TextThatIsNotJsonAndErrorsStayAsTheyAre) {
  // The not-JSON body and the exit status from the HTTP status, as into a pipe.
  FakeHttpServer server({answer(404, "Not \x1b Found", {"content-type: text/plain"})});
  const CliResult text = run_cli_process(CliInvocation{
      .arguments = {"-p", std::to_string(server.port()), "env-list"},
      .environment = {"TERM=xterm"},
      .time_limit = 10s,
      .stdout_kind = StdoutKind::kTerminal,
  });
  server.finish();
  // The escape byte here is the server's own: the body comes through unchanged, with only a
  // newline added.
  EXPECT_EQ(text.out, "Not \x1b Found\n");
  EXPECT_EQ(text.exit_status, 1);

  // Standard error is never painted, even when colours are forced.
  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  const CliResult refused = run_cli_process(CliInvocation{
      .arguments = {"-p", std::to_string(refusing.port), "env-list"},
      .environment = {"TERM=xterm", "CLICOLOR_FORCE=1"},
      .time_limit = 10s,
      .stdout_kind = StdoutKind::kTerminal,
  });
  EXPECT_EQ(refused.out, "");
  // Without this check, an empty standard error would satisfy the search for escapes below.
  EXPECT_NE(refused.err, "");
  EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << refused.err;
  EXPECT_EQ(refused.exit_status, 2);
}

TEST(ColourE2E, TheProgramsOwnObjectsArePaintedToo) {
  // The three-second pause outlasts the one-second --timeout, yet stays well under the ten-second
  // limit on the run, so it is the program's own timeout that ends it.
  FakeHttpServer slow(
      {FakeConnection{.steps = {FakeStep{.pause = 3s, .bytes = http_reply(200, REPLY)}}}});
  const CliResult timeout = run_cli_process(CliInvocation{
      .arguments = {"-p", std::to_string(slow.port()), "--timeout", "1", "env-list"},
      .environment = {"TERM=xterm"},
      .time_limit = 10s,
      .stdout_kind = StdoutKind::kTerminal,
  });
  slow.finish();
  EXPECT_EQ(timeout.out, "{\n  " + painted(KEY, "\"code\"") + ": " + painted(NUMBER, "408") +
                             ",\n  " + painted(KEY, "\"msg\"") + ": " +
                             painted(STRING,
                                     "\"CLI request timeout after 1s. The Local API operation "
                                     "may still be running in Velquoran client.\"") +
                             "\n}\n");
  // The painted object says 408, but the process exits with 124; the two are separate values.
  EXPECT_EQ(timeout.exit_status, 124);

  FakeIpcServer ipc;
  // The server sends only pid and version. The expected output nests them under "data", between a
  // code and a message the program adds, which also tests painting at a deeper indent.
  const auto started = ipc.start({answer_with("{\"pid\":42,\"version\":\"2.5.1\"}\n")});
  ASSERT_TRUE(started.has_value()) << started.error();
  const CliResult version = run_cli_process(CliInvocation{
      .arguments = {"client-version"},
      .environment = {"TERM=xterm"},
      .time_limit = 10s,
      .stdout_kind = StdoutKind::kTerminal,
  });
  ipc.stop();
  EXPECT_EQ(version.out, "{\n  " + painted(KEY, "\"code\"") + ": " + painted(NUMBER, "0") +
                             ",\n  " + painted(KEY, "\"data\"") + ": {\n    " +
                             painted(KEY, "\"pid\"") + ": " + painted(NUMBER, "42") + ",\n    " +
                             painted(KEY, "\"version\"") + ": " + painted(STRING, "\"2.5.1\"") +
                             "\n  },\n  " + painted(KEY, "\"msg\"") + ": " +
                             painted(STRING, "\"Success\"") + "\n}\n");
  EXPECT_EQ(version.exit_status, 0);

  // With no desktop client, the failure object is painted and the status is kept.
  const auto cleared = clear_ipc_socket_path();
  // Runs after the server above has stopped, so that client-version finds nobody to answer.
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  const CliResult unreachable = run_cli_process(CliInvocation{
      .arguments = {"client-version"},
      .environment = {"TERM=xterm"},
      .time_limit = 10s,
      .stdout_kind = StdoutKind::kTerminal,
  });
  // Only the opening of the object is compared, enough to show that it is painted and carries code
  // 1; the message text is left open.
  EXPECT_TRUE(unreachable.out.starts_with("{\n  " + painted(KEY, "\"code\"") + ": " +
                                          painted(NUMBER, "1") + ",\n"))
      << unreachable.out;
  EXPECT_EQ(unreachable.exit_status, 1);
}

}  // namespace

}  // namespace velquoran
