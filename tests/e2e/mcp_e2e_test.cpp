// The built velquoran-mcp, started as an MCP client starts it, against the tests' fake Local API
// and the simulator, side by side with velquoran-cli where the two must agree.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/catalogue.h"
#include "json/json.h"
#include "support/cli_process.h"
#include "support/fake_http_server.h"
#include "support/sim_process.h"

namespace velquoran {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two messages: the request with id 0, which is answered, and a notification, which has no id and
// gets no answer. Tests that read answers by position count on id 0 being the first.
const std::string INITIALIZE =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

// `id` and `arguments` are pasted in as raw JSON, not quoted or checked. A string id must bring
// its own quotes, as "\"slow\"" does, and a test can pass arguments of the wrong shape, such as
// [].
std::string call_line(std::string_view id, std::string_view tool, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"(","arguments":)" +
         std::string(arguments) + "}}\n";
}

std::string ping_line(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"ping"})"
         "\n";
}

// A whole session fed at once: the server reads to the end of its input, answers, and exits.
CliResult run_mcp(std::string input, std::vector<std::string> arguments = {},
                  std::vector<std::string> environment = {}) {
  return run_cli_process(CliInvocation{.arguments = std::move(arguments),
                                       .environment = std::move(environment),
                                       .stdin_kind = StdinKind::kData,
                                       .stdin_data = std::move(input),
                                       .time_limit = 30s,
                                       .program = VELQUORAN_MCP_PATH});
}

// Keeps the order of the output lines. A line that isn't JSON fails the test and is left out, so
// the positions after it shift by one; an unfinished last line fails the test and ends the loop.
std::vector<JsonValue> answers_in(const std::string& out) {
  std::vector<JsonValue> answers;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "output ends inside a line";
    if (end == std::string::npos) break;
    auto value = parse_json(std::string_view(out).substr(start, end - start));
    EXPECT_TRUE(value.has_value()) << out.substr(start, end - start);
    if (value) answers.push_back(std::move(*value));
    start = end + 1;
  }
  return answers;
}

// Looks up by id because calls run side by side and may be answered in another order than they
// were sent. The pointer leads into `answers`, which must outlive it; null means no such answer.
const JsonValue* answer_to(const std::vector<JsonValue>& answers, const JsonValue& id) {
  for (const JsonValue& answer : answers) {
    if (const JsonValue* answered = answer.find_member("id"); answered && *answered == id)
      return &answer;
  }
  return nullptr;
}

JsonValue id(std::uint64_t n) {
  return JsonValue(n);
}

// Gives 0 for a missing answer, an answer without an error, or a code not held as a signed
// integer, so comparing with an expected negative code fails the test instead of crashing it.
std::int64_t error_code(const JsonValue* answer) {
  if (answer == nullptr || answer->find_member("error") == nullptr) return 0;
  const JsonValue* code = answer->find_member("error")->find_member("code");
  const auto* negative = code ? std::get_if<std::int64_t>(&code->data) : nullptr;
  return negative ? *negative : 0;
}

// The text of a tool result's one content item.
std::string text_of(const JsonValue& result) {
  // The result must have a content member, as its pointer is dereferenced unchecked. Other
  // unexpected shapes come back as a marker text, which then shows in the failed comparison.
  const auto* content = std::get_if<JsonArray>(&result.find_member("content")->data);
  if (content == nullptr || content->size() != 1) return "<no single content item>";
  const JsonValue* text = (*content)[0].find_member("text");
  return text && text->as_string() ? *text->as_string() : "<no text>";
}

// velquoran-mcp on pipes, for what needs the session open: signals, cancellation, timing.
class McpChild {
 public:
  // A failure to start doesn't throw: `pid_` stays -1, and the test must ask started() before
  // going on.
  explicit McpChild(std::vector<std::string> arguments) {
    int in[2], out[2];
    // Close-on-exec keeps the four pipe ends out of the child; only the copies made by dup2 on 0
    // and 1 survive. Otherwise the child would hold the writing end of its own input and never see
    // that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_text = {VELQUORAN_MCP_PATH};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `argv_text`, so that vector must be complete first:
    // growing it later could move the strings and leave the pointers dangling.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets a fixed environment instead of the test's own, so that settings in the
    // caller's shell can't change the outcome. Only sanitizer options are passed on.
    std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name))
        env_text.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, VELQUORAN_MCP_PATH, &actions, nullptr, argv.data(), envp.data()) !=
        0) {
      // posix_spawn reports failure by its return value and may leave the pid unspecified, so it
      // is put back to the value that started() and the destructor take as "no child".
      pid_ = -1;
    }
    // The parent then gives up the child's two ends. Were out[1] kept open here, reading `out_`
    // would never reach end of file after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // A child not yet reaped is killed and waited for, so that a failed assertion leaves no process
  // behind. After a successful wait_exit `pid_` is -1 and this step is skipped.
  ~McpChild() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would close the same descriptors and kill the same process a second time.
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  bool started() const { return pid_ > 0; }

  // A pipe may take fewer bytes than offered, so the loop goes on with the rest. A write error
  // ends it silently and shows up later as a missing answer.
  void send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    // Makes a second call harmless: the destructor calls this again, and by then the number could
    // belong to another descriptor.
    in_ = -1;
  }
  // Needs a running child: with `pid_` at -1, kill would address every process the test is allowed
  // to signal.
  void signal(int number) { ::kill(pid_, number); }

  // The next answer, or nothing when none comes within `limit`.
  std::optional<JsonValue> next_answer(std::chrono::milliseconds limit) {
    // The deadline is fixed once, so output arriving in small pieces can't stretch the limit.
    const auto until = Clock::now() + limit;
    for (;;) {
      // Looks in the buffer before the clock: one read may bring several lines, and those left
      // over are handed out by later calls without another read.
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        auto value = parse_json(std::string_view(buffer_).substr(0, end));
        buffer_.erase(0, end + 1);
        // A line that doesn't parse comes back as a string value, to keep it apart from "no answer
        // came".
        return value ? std::optional<JsonValue>(std::move(*value)) : JsonValue("<not JSON>");
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{.fd = out_, .events = POLLIN, .revents = 0};
      // Both a time-out and an interrupted poll go back to the top, where the deadline decides.
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // End of file or a read error means no further answer, even if part of a line is still in
      // the buffer.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The exit status, or -1 when it did not exit within `limit` (it is then killed).
  int wait_exit(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < until) {
      // waitpid has no time limit of its own, so it is asked without blocking every 10 ms.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the number may be given to another process; forgetting it keeps the
        // destructor from killing that one.
        pid_ = -1;
        // Death by a signal also gives -1, so a test expecting 0 after SIGTERM proves that the
        // server handled the signal and exited by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    // `pid_` is kept here, which leaves the killing and reaping to the destructor.
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  // Bytes read from the child but not yet returned; may end in the middle of a line.
  std::string buffer_;
};

}  // namespace

TEST(McpE2E, HelpVersionAndFaultyOptions) {
  const CliResult help =
      run_cli_process(CliInvocation{.arguments = {"--help"}, .program = VELQUORAN_MCP_PATH});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("--local-api-key <key>"), std::string::npos) << help.out;
  const CliResult version =
      run_cli_process(CliInvocation{.arguments = {"-V"}, .program = VELQUORAN_MCP_PATH});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, run_cli_process({"-V"}).out);
  // For each fault the exit status is 2, the message is the whole of standard error, and standard
  // output stays empty, since that stream carries the protocol.
  const std::pair<std::vector<std::string>, std::string> faults[] = {
      {{"--bogus"}, "未知选项: --bogus\n"},
      {{"start-browser"}, "多余的参数: start-browser\n"},
      {{"--timeout", "x"}, "--timeout 必须是非负整数秒数\n"},
      {{"-p"}, "-p 缺少参数值\n"},
  };
  for (const auto& [arguments, message] : faults) {
    const CliResult r =
        run_cli_process(CliInvocation{.arguments = arguments, .program = VELQUORAN_MCP_PATH});
    EXPECT_EQ(r.exit_status, 2) << arguments[0];
    EXPECT_EQ(r.err, message) << arguments[0];
    EXPECT_EQ(r.out, "") << arguments[0];
  }
}

TEST(McpE2E, ToolsMatchTheSubcommandsAndTheirPathsAsTheCliHelpGivesThem) {
  const CliResult r = run_mcp(
      INITIALIZE + R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})"
                   "\n");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto answers = answers_in(r.out);
  const JsonValue* listed = answer_to(answers, id(1));
  ASSERT_NE(listed, nullptr) << r.out.substr(0, 500);
  const auto* tools =
      std::get_if<JsonArray>(&listed->find_member("result")->find_member("tools")->data);
  ASSERT_NE(tools, nullptr);
  const CommandCatalogue catalogue = build_command_catalogue();
  EXPECT_EQ(tools->size(), 70u);
  // 69 catalogue entries and one more make the 70 tools; client-version is left out of the path
  // comparison below.
  EXPECT_EQ(tools->size(), catalogue.entries.size() + 1);
  for (const JsonValue& tool : *tools) {
    const std::string name = *tool.find_member("name")->as_string();
    if (name == "client-version") continue;
    const CliResult help = run_cli_process({"help", name});
    const std::string path_line = "路径: POST ";
    const std::size_t at = help.out.find(path_line);
    ASSERT_NE(at, std::string::npos) << name << ": " << help.out;
    // Takes what lies between the prefix and the end of its line. The prefix is 13 bytes in UTF-8,
    // so with `at` 100 and the newline at 125 the path is 125 - 100 - 13 = 12 bytes long.
    const std::string path =
        help.out.substr(at + path_line.size(), help.out.find('\n', at) - at - path_line.size());
    // The newline after the path keeps a path from matching as the mere beginning of a longer one.
    EXPECT_NE(tool.find_member("description")->as_string()->find("POST " + path + "\n"),
              std::string::npos)
        << name;
  }
}

TEST(McpE2E, ACallSendsTheBytesTheCliSendsAndShowsNoKey) {
  const std::string key = "secret-key-4711";
  // Members out of alphabetical order, a fraction, a null, a non-ASCII letter and an escaped
  // newline: a difference in how either program writes these would show in the bytes.
  const std::string arguments = R"({"containerCode":"11895682","b":[1.5,{"z":null,"a":"é\n"}]})";
  // One reply for each program. The CLI runs to its end before the MCP server starts, so
  // requests[0] is the CLI's.
  FakeHttpServer server(
      {answer(200, R"({"code":0,"msg":"ok"})"), answer(200, R"({"code":0,"msg":"ok"})")});
  const std::string port = std::to_string(server.port());
  const CliResult cli =
      run_cli_process(CliInvocation{.arguments = {"-p", port, "start-browser", "--json", arguments},
                                    .environment = {"VELQUORAN_LOCAL_API_KEY=" + key}});
  const CliResult mcp = run_mcp(INITIALIZE + call_line("1", "start-browser", arguments),
                                {"-p", port}, {"VELQUORAN_LOCAL_API_KEY=" + key});
  const auto requests = server.finish();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], requests[0]);
  // Shows that the key was really in use; without this, its absence from the output would prove
  // nothing.
  EXPECT_NE(requests[1].find("authorization: " + key + "\r\n"), std::string::npos);
  EXPECT_EQ(mcp.exit_status, 0) << mcp.err;
  EXPECT_EQ(mcp.out.find(key), std::string::npos);
  EXPECT_EQ(mcp.err.find(key), std::string::npos);
  const auto answers = answers_in(mcp.out);
  const JsonValue* result = answer_to(answers, id(1));
  ASSERT_NE(result, nullptr) << mcp.out;
  EXPECT_EQ(text_of(*result->find_member("result")), cli.out);
}

// For each kind of reply, isError is what the CLI's exit status says, and the text is what it
// prints (on standard error for a failure to get a reply).
TEST(McpE2E, IsErrorMatchesTheCliExitStatusOnATableOfReplies) {
  struct Case {
    const char* what;
    // A function rather than a value, because each case needs two fresh connections, one for each
    // program.
    std::function<FakeConnection()> connection;  // none: a refused port
    bool is_error;
  };
  // An HTTP 200 reply can still be an error, by its code, while one that isn't JSON is not. The
  // time-out case pauses 4 s against a limit of 1 s.
  const Case cases[] = {
      {"code 0", [] { return answer(200, R"({"code":0,"data":{"x":1}})"); }, false},
      {"code 1", [] { return answer(200, R"({"code":1,"msg":"失败"})"); }, true},
      {"not JSON", [] { return answer(200, "plain text", {"content-type: text/plain"}); }, false},
      {"HTTP 500", [] { return answer(500, R"({"msg":"boom"})"); }, true},
      {"time-out",
       [] { return FakeConnection{.steps = {{.pause = 4s, .bytes = "HTTP/1.1 200 OK\r\n\r\n"}}}; },
       true},
      {"refused", nullptr, true},
  };
  for (const Case& c : cases) {
    RefusingPort refusing;
    std::optional<FakeHttpServer> server;
    if (c.connection) server.emplace(std::vector<FakeConnection>{c.connection(), c.connection()});
    const std::string port = std::to_string(server ? server->port() : refusing.port);
    const CliResult cli =
        run_cli_process({"-p", port, "--timeout", "1", "browser-status", "--json", "{}"});
    const CliResult mcp = run_mcp(INITIALIZE + call_line("1", "browser-status", "{}"),
                                  {"-p", port, "--timeout", "1"});
    EXPECT_EQ(cli.exit_status != 0, c.is_error) << c.what;
    // A failed call is reported inside its answer; the server itself still ends normally.
    EXPECT_EQ(mcp.exit_status, 0) << c.what << mcp.err;
    const auto answers = answers_in(mcp.out);
    const JsonValue* answer = answer_to(answers, id(1));
    ASSERT_NE(answer, nullptr) << c.what << mcp.out;
    const JsonValue& result = *answer->find_member("result");
    EXPECT_EQ(*result.find_member("isError"), JsonValue(c.is_error)) << c.what;
    // Status 2 is the failure to get a reply, printed on standard error. That message ends in a
    // newline which the tool's text lacks, so one is added before comparing; the other cases
    // compare standard output as it is.
    const std::string printed = cli.exit_status == 2 ? cli.err : cli.out;
    EXPECT_EQ(text_of(result) + (cli.exit_status == 2 ? "\n" : ""), printed) << c.what;
    // Structured content must be there exactly when the CLI printed an object, so "plain text" has
    // none.
    EXPECT_EQ(result.find_member("structuredContent") != nullptr, printed.starts_with("{"))
        << c.what;
  }
}

TEST(McpE2E, MalformedLinesGetTheirErrorsAndTheServerLivesOn) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string input = INITIALIZE;
  input += "not json\n";
  input += "[]\n";
  input += std::string(std::size_t{64} << 20, ' ') + "xx\n";  // past 64 MiB
  input += call_line("2", "browser-status", R"({"a":)" + deep + "}");
  input += R"({"jsonrpc":"2.0","id":3,"method":"no/such"})"
           "\n";
  input += call_line("4", "no-such-tool", "{}");
  input += call_line("5", "browser-status", "[]");
  input += "\xFF\xFE\n";
  input += ping_line("6");
  const CliResult r = run_mcp(std::move(input));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const auto answers = answers_in(r.out);
  // One answer to initialize and one to each of the nine lines after it; the notification gets
  // none.
  ASSERT_EQ(answers.size(), 10u) << r.out;
  // These belong to answers[1] to answers[4]: text that isn't JSON, the array, the oversized line
  // and the deeply nested call. Their ids are null, even for the nested call that carried id 2,
  // because that line is refused as a whole.
  const std::int64_t codes[] = {-32700, -32600, -32600, -32700};
  for (std::size_t k = 0; k < std::size(codes); ++k) {
    EXPECT_EQ(error_code(&answers[k + 1]), codes[k]) << k;
    EXPECT_EQ(*answers[k + 1].find_member("id"), JsonValue()) << k;
  }
  EXPECT_EQ(error_code(answer_to(answers, id(3))), -32601);
  EXPECT_EQ(error_code(answer_to(answers, id(4))), -32602);
  EXPECT_EQ(error_code(answer_to(answers, id(5))), -32602);
  // Position 8 is the invalid UTF-8 line, after initialize at 0, the four null-id errors at 1 to 4
  // and ids 3 to 5 at 5 to 7. It is found by position because it has no id of its own.
  EXPECT_EQ(error_code(&answers[8]), -32700);
  ASSERT_NE(answer_to(answers, id(6)), nullptr);
  EXPECT_NE(answer_to(answers, id(6))->find_member("result"), nullptr);
}

TEST(McpE2E, EndOfInputAnswersTheCallsInFlightFirst) {
  // The reply is held back for 500 ms, so the input has normally ended while the call is still
  // waiting.
  FakeHttpServer server({FakeConnection{
      .steps = {{.pause = 500ms,
                 .bytes = "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n{\"code\":0}"}}}});
  const CliResult r = run_mcp(INITIALIZE + call_line("1", "stop-browser", "{}"),
                              {"-p", std::to_string(server.port())});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const auto answers = answers_in(r.out);
  const JsonValue* answer = answer_to(answers, id(1));
  ASSERT_NE(answer, nullptr) << r.out;
  EXPECT_EQ(*answer->find_member("result")->find_member("isError"), JsonValue(false));
}

// Whether the input is still open or has ended and the server waits for the call's answer.
TEST(McpE2E, SigtermAbandonsTheCallsInFlightAndExitsZero) {
  for (const bool input_ended : {false, true}) {
    // The reply would come only after 8 s, beyond the 5 s allowed for exiting, so an exit in time
    // can't be due to the call having finished.
    FakeHttpServer server(
        {FakeConnection{.steps = {{.pause = 8s, .bytes = "HTTP/1.1 200 OK\r\n\r\n"}}}});
    McpChild child({"-p", std::to_string(server.port()), "--timeout", "0"});
    ASSERT_TRUE(child.started());
    child.send(INITIALIZE);
    // Takes the initialize answer out of the way, so that the next one read is the ping's.
    ASSERT_TRUE(child.next_answer(10s).has_value());
    child.send(call_line("1", "start-browser", "{}"));
    child.send(ping_line("2"));
    ASSERT_TRUE(child.next_answer(10s).has_value());  // the ping: the call is under way
    if (input_ended) child.close_input();
    // Gives the server time to notice the end of its input and start waiting for the call.
    std::this_thread::sleep_for(100ms);
    const auto sent = Clock::now();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(5s), 0) << input_ended;
    EXPECT_LT(Clock::now() - sent, 5s) << input_ended;
    // The pipe can still be read after the exit; an answer written for the abandoned call would
    // turn up here.
    EXPECT_FALSE(child.next_answer(100ms).has_value()) << input_ended;
  }
}

TEST(McpE2E, ACancelledCallClosesItsConnectionAndIsNotAnswered) {
  FakeHttpServer server(
      {FakeConnection{.steps = {{.pause = 8s, .bytes = "HTTP/1.1 200 OK\r\n\r\n"}}},
       answer(200, R"({"code":0})")});
  McpChild child({"-p", std::to_string(server.port()), "--timeout", "0"});
  ASSERT_TRUE(child.started());
  child.send(INITIALIZE);
  ASSERT_TRUE(child.next_answer(10s).has_value());
  child.send(call_line("\"slow\"", "start-browser", "{}"));
  std::this_thread::sleep_for(300ms);  // the request is out, the server pauses
  const auto cancelled = Clock::now();
  child.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})"
             "\n");
  child.send(call_line("2", "browser-status", "{}"));
  const auto next = child.next_answer(10s);
  ASSERT_TRUE(next.has_value());
  // The first answer after the cancellation must be that of call 2: the cancelled call gets none,
  // and the server goes on serving.
  EXPECT_EQ(*next->find_member("id"), id(2));
  child.close_input();
  EXPECT_EQ(child.wait_exit(5s), 0);
  // The fake server's pause is cut short when the client leaves: it has gone well before 8 s.
  const auto requests = server.finish();
  EXPECT_LT(Clock::now() - cancelled, 6s);
  // Both calls reached the fake server, so the first was cancelled after its request had gone out,
  // not before.
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_FALSE(child.next_answer(100ms).has_value());
}

TEST(McpE2E, TenSlowCallsSideBySideTakeAboutTheTimeOfOne) {
  auto sim = start_sim({"--latency", "1500", "--no-ipc", "--quiet"});
  ASSERT_TRUE(sim.has_value()) << sim.error();
  std::string input = INITIALIZE;
  for (int k = 1; k <= 10; ++k) input += call_line(std::to_string(k), "browser-status", "{}");
  const auto begun = Clock::now();
  const CliResult r = run_mcp(std::move(input), {"-p", std::to_string(sim->port)});
  // Taken before the simulator is stopped, so that its shutdown doesn't count; the server's own
  // start and exit do.
  const auto took = Clock::now() - begun;
  stop_sim(*sim, SIGTERM);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const auto answers = answers_in(r.out);
  for (std::uint64_t k = 1; k <= 10; ++k) {
    const JsonValue* answer = answer_to(answers, id(k));
    ASSERT_NE(answer, nullptr) << k << r.out;
    EXPECT_EQ(*answer->find_member("result")->find_member("isError"), JsonValue(false)) << k;
  }
  // One at a time would take 15 s, and even two rounds 3 s.
  EXPECT_LT(took, 2900ms);
}

}  // namespace velquoran
