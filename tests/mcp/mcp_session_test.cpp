#include "mcp/mcp_session.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "mcp/json_rpc.h"

namespace velquoran {

namespace {

using namespace std::chrono_literals;

// The answers a session wrote, decoded, and a way to wait for them.
struct Answers {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<JsonValue> lines;

  void add(std::string_view line) {
    EXPECT_TRUE(line.ends_with('\n'));
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one message, one line";
    auto value = parse_json(line);
    EXPECT_TRUE(value.has_value()) << line;
    const std::lock_guard lock(mutex);
    lines.push_back(value ? *value : JsonValue());
    arrived.notify_all();
  }

  // Waits (bounded) until `count` answers have come; returns a copy of them.
  std::vector<JsonValue> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, 10s, [&] { return lines.size() >= count; });
    return lines;
  }
};

// A line of a request with `id`.
std::string request(std::string_view id, std::string_view method, std::string_view params = "") {
  std::string line =
      R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + "\"";
  if (!params.empty()) line += ",\"params\":" + std::string(params);
  return line + "}";
}

const std::string INITIALIZE = request("0", "initialize", R"({"protocolVersion":"2025-06-18"})");

std::string call(std::string_view id, std::string_view tool, std::string_view arguments = "{}") {
  return request(
      id, "tools/call",
      R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}");
}

const JsonValue* find_answer(const std::vector<JsonValue>& answers, const JsonValue& id) {
  for (const JsonValue& answer : answers) {
    if (const JsonValue* answered = answer.find_member("id"); answered && *answered == id)
      return &answer;
  }
  return nullptr;
}

std::int64_t error_code(const JsonValue& answer) {
  const JsonValue* error = answer.find_member("error");
  if (error == nullptr) return 0;
  const JsonValue* code = error->find_member("code");
  if (code == nullptr) return 0;
  if (const auto* negative = std::get_if<std::int64_t>(&code->data)) return *negative;
  return 0;
}

// A session on the built-in catalogue whose tools are `run`.
struct SessionFixture {
  CommandCatalogue catalogue = build_command_catalogue();
  Answers answers;
  std::optional<McpSession> session;

  explicit SessionFixture(ToolRunner run, std::size_t max_calls = MAX_CALLS_AT_ONCE) {
    session.emplace(McpSessionSetup{
        .catalogue = &catalogue,
        .run_tool = std::move(run),
        .write_line = [this](std::string_view line) { answers.add(line); },
        .server_version = "9.9.9",
        .max_calls = max_calls,
    });
  }
  void send(std::string_view line) { session->handle_line(line); }
};

// A tool that answers its own name and arguments at once.
JsonValue echo(std::string_view name, const JsonObject& arguments, int) {
  JsonObject result;
  result.set("tool", JsonValue(std::string(name)));
  result.set("arguments", JsonValue(arguments));
  return JsonValue(std::move(result));
}

bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

}  // namespace

TEST(NegotiateProtocolVersion, AnswersAKnownVersionAsAskedAndTheLatestOtherwise) {
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":20250618})", "2025-06-18"},
      {R"({})", "2025-06-18"},
      {R"(null)", "2025-06-18"},
  };
  for (const auto& [params, version] : cases) {
    EXPECT_EQ(negotiate_protocol_version(*parse_json(params)), version) << params;
  }
}

TEST(McpSession, InitializeAnswersCapabilitiesAndServerInfo) {
  SessionFixture f(echo);
  f.send(request("1", "initialize", R"({"protocolVersion":"2024-11-05","capabilities":{}})"));
  const auto answers = f.answers.wait_for(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], *parse_json(R"({"jsonrpc":"2.0","id":1,"result":{
      "protocolVersion":"2024-11-05","capabilities":{"tools":{}},
      "serverInfo":{"name":"velquoran-mcp","version":"9.9.9"}}})"));
}

TEST(McpSession, EveryKindOfFaultGetsItsCodeAndTheSessionGoesOn) {
  SessionFixture f(echo);
  const std::pair<std::string, std::int64_t> before_initialize[] = {
      {request("1", "tools/list"), RPC_NOT_INITIALIZED},
      {call("2", "browser-status"), RPC_NOT_INITIALIZED},
      {request("3", "resources/list"), RPC_METHOD_NOT_FOUND},
  };
  const std::pair<std::string, std::int64_t> after_initialize[] = {
      {"{oops", RPC_PARSE_ERROR},
      {R"("just a string")", RPC_INVALID_REQUEST},
      {request("4", "no/such/method"), RPC_METHOD_NOT_FOUND},
      {call("5", "no-such-tool"), RPC_INVALID_PARAMS},
      {call("6", "start-browser", "[1]"), RPC_INVALID_PARAMS},
      {call("7", "start-browser", "\"x\""), RPC_INVALID_PARAMS},
      {request("8", "tools/call", R"({"arguments":{}})"), RPC_INVALID_PARAMS},
      {request("9", "tools/call", R"({"name":5})"), RPC_INVALID_PARAMS},
  };
  for (const auto& [line, code] : before_initialize) f.send(line);
  f.send(INITIALIZE);
  for (const auto& [line, code] : after_initialize) f.send(line);
  f.send(request("10", "ping"));
  const auto answers =
      f.answers.wait_for(std::size(before_initialize) + std::size(after_initialize) + 2);
  std::size_t k = 0;
  for (const auto& [line, code] : before_initialize) {
    EXPECT_EQ(error_code(answers.at(k++)), code) << line;
  }
  EXPECT_NE(answers.at(k++).find_member("result"), nullptr);  // initialize
  for (const auto& [line, code] : after_initialize) {
    EXPECT_EQ(error_code(answers.at(k++)), code) << line;
  }
  EXPECT_EQ(answers.at(k), *parse_json(R"({"jsonrpc":"2.0","id":10,"result":{}})"));
}

TEST(McpSession, NotificationsResponsesAndBlankLinesAreNotAnswered) {
  SessionFixture f(echo);
  f.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  f.send(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})");
  f.send(R"({"jsonrpc":"2.0","id":5,"result":{}})");
  f.send("");
  f.send(" \t\r");
  f.send(request("\"last\"", "ping"));
  const auto answers = f.answers.wait_for(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(*answers[0].find_member("id"), JsonValue("last"));
}

TEST(McpSession, ToolsCallPassesNameAndArgumentsAndAnswersWithTheSameId) {
  SessionFixture f(echo);
  f.send(INITIALIZE);
  f.send(call("\"s\"", "start-browser", R"({"containerCode":"11","b":[1,{"c":null}]})"));
  f.send(request("2", "tools/call", R"({"name":"client-version"})"));
  f.session->finish(false);
  const auto answers = f.answers.wait_for(3);
  const JsonValue* first = find_answer(answers, JsonValue("s"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(
      *first->find_member("result"),
      *parse_json(
          R"({"tool":"start-browser","arguments":{"containerCode":"11","b":[1,{"c":null}]}})"));
  const JsonValue* second = find_answer(answers, JsonValue(std::uint64_t{2}));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second->find_member("result"),
            *parse_json(R"({"tool":"client-version","arguments":{}})"));
}

TEST(McpSession, ASlowCallHoldsUpNeitherPingNorOtherCalls) {
  std::atomic<bool> release{false};
  SessionFixture f([&](std::string_view name, const JsonObject& arguments, int cancel_fd) {
    if (name == "start-browser") {
      for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    }
    return echo(name, arguments, cancel_fd);
  });
  f.send(INITIALIZE);
  f.send(call("1", "start-browser"));
  f.send(call("2", "browser-status"));
  f.send(request("3", "ping"));
  auto answers = f.answers.wait_for(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(find_answer(answers, JsonValue(std::uint64_t{1})), nullptr);
  EXPECT_NE(find_answer(answers, JsonValue(std::uint64_t{2})), nullptr);
  release = true;
  answers = f.answers.wait_for(4);
  EXPECT_NE(find_answer(answers, JsonValue(std::uint64_t{1})), nullptr);
}

TEST(McpSession, AtMostTheBoundRunAtOnceAndTheRestWait) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  SessionFixture f(
      [&](std::string_view name, const JsonObject& arguments, int cancel_fd) {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(30ms);
        --running;
        return echo(name, arguments, cancel_fd);
      },
      3);
  f.send(INITIALIZE);
  for (int i = 0; i < 12; ++i) f.send(call(std::to_string(100 + i), "browser-status"));
  f.session->finish(false);
  EXPECT_EQ(f.answers.wait_for(13).size(), 13u);
  EXPECT_EQ(most.load(), 3);
}

TEST(McpSession, ACancelledCallIsAbandonedAndNotAnswered) {
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> started{false};
  SessionFixture f([&](std::string_view name, const JsonObject& arguments, int cancel_fd) {
    started = true;
    if (name == "start-browser") {
      EXPECT_GE(cancel_fd, 0);
      saw_cancel = wait_readable(cancel_fd, 10s);
    }
    return echo(name, arguments, cancel_fd);
  });
  f.send(INITIALIZE);
  f.send(call("\"slow\"", "start-browser"));
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(10ms);
  // A cancellation of something unknown or already answered changes nothing.
  f.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"other"}})");
  f.send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow","reason":"x"}})");
  f.send(request("2", "ping"));
  f.session->finish(false);
  EXPECT_TRUE(saw_cancel);
  const auto answers = f.answers.wait_for(2);
  EXPECT_EQ(answers.size(), 2u);  // initialize and ping
  EXPECT_EQ(find_answer(answers, JsonValue("slow")), nullptr);
}

TEST(McpSession, ACallCancelledBeforeItsTurnNeverRuns) {
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  SessionFixture f(
      [&](std::string_view name, const JsonObject& arguments, int cancel_fd) {
        ++runs;
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
        return echo(name, arguments, cancel_fd);
      },
      1);
  f.send(INITIALIZE);
  f.send(call("1", "browser-status"));
  f.send(call("2", "browser-status"));
  f.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  release = true;
  f.session->finish(false);
  EXPECT_EQ(runs.load(), 1);
  const auto answers = f.answers.wait_for(2);
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_NE(find_answer(answers, JsonValue(std::uint64_t{1})), nullptr);
}

TEST(McpSession, AnIdStillInFlightIsRefused) {
  std::atomic<bool> release{false};
  SessionFixture f([&](std::string_view name, const JsonObject& arguments, int cancel_fd) {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    return echo(name, arguments, cancel_fd);
  });
  f.send(INITIALIZE);
  f.send(call("1", "browser-status"));
  f.send(call("1", "browser-status"));
  auto answers = f.answers.wait_for(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(error_code(answers[1]), RPC_INVALID_REQUEST);
  release = true;
  f.session->finish(false);
  EXPECT_EQ(f.answers.wait_for(3).size(), 3u);
}

TEST(McpSession, FinishingWithAbandonCancelsEveryCallInFlight) {
  std::atomic<int> cancelled{0};
  std::atomic<int> started{0};
  SessionFixture f([&](std::string_view name, const JsonObject& arguments, int cancel_fd) {
    ++started;
    if (wait_readable(cancel_fd, 10s)) ++cancelled;
    return echo(name, arguments, cancel_fd);
  });
  f.send(INITIALIZE);
  for (int i = 0; i < 4; ++i) f.send(call(std::to_string(i + 1), "browser-status"));
  for (int i = 0; i < 500 && started < 4; ++i) std::this_thread::sleep_for(10ms);
  const auto begun = std::chrono::steady_clock::now();
  f.session->finish(true);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_EQ(cancelled.load(), 4);
  EXPECT_EQ(f.answers.wait_for(1).size(), 1u);  // initialize alone
}

TEST(McpSession, ALineTooLongIsAnsweredAsAnInvalidRequest) {
  SessionFixture f(echo);
  f.session->handle_too_long_line();
  const auto answers = f.answers.wait_for(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(error_code(answers[0]), RPC_INVALID_REQUEST);
  EXPECT_EQ(*answers[0].find_member("id"), JsonValue());
}

}  // namespace velquoran
