#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/ipc_channel.h"
#include "ipc/ipc_exchange.h"
#include "json/json.h"
#include "support/fake_ipc_server.h"

namespace velquoran {

namespace {

const std::string GET_PORT_LINE = "{\"action\":\"getPort\"}\n";
const std::string GET_VERSION_LINE = "{\"action\":\"getVersion\"}\n";

JsonValue port_object(std::uint64_t port) {
  JsonObject object;
  object.set("port", JsonValue(port));
  return JsonValue(std::move(object));
}

class IpcChannelTest : public ::testing::Test {
 protected:
  void serve(std::vector<IpcServerStep> steps) {
    const auto started = server_.start(std::move(steps));
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  FakeIpcServer server_;
};

TEST_F(IpcChannelTest, SendsExactlyOneRequestLinePerAction) {
  ASSERT_NO_FATAL_FAILURE(serve({answer_with("{\"port\":1}\n"), answer_with("{\"port\":2}\n")}));

  EXPECT_EQ(send_action("getPort"), port_object(1));
  EXPECT_EQ(send_action("getVersion"), port_object(2));

  server_.stop();
  const std::vector<std::string> received = server_.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], GET_PORT_LINE);
  EXPECT_EQ(received[0].size(), 21u);
  EXPECT_EQ(received[1], GET_VERSION_LINE);
  EXPECT_EQ(received[1].size(), 24u);
}

// The whole reply, trimmed by the Unicode rule, must be exactly one JSON value.
TEST_F(IpcChannelTest, DecodesOnlyExactlyOneValueAfterTrimming) {
  struct Case {
    const char* label;
    std::string reply;
    std::optional<JsonValue> expected;
  };
  const std::vector<Case> cases = {
      {"bare", "{\"port\":7000}", port_object(7000)},
      {"trailing line feed", "{\"port\":7000}\n", port_object(7000)},
      {"leading spaces", "   {\"port\":7000}\r\n", port_object(7000)},
      {"unicode spaces", "\u3000\u00A0{\"port\":7000}\u2028\u0085", port_object(7000)},
      {"two objects", "{\"port\":1}{\"port\":2}\n", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"port\":7000}", std::nullopt},
      {"not utf-8", "{\"port\":\"\xC0\x80\"}", std::nullopt},
      {"blank", " \n\t", std::nullopt},
      {"cut short", "{\"port\":", std::nullopt},
      {"string", "\"7000\"\n", JsonValue("7000")},
  };
  std::vector<IpcServerStep> steps;
  for (const Case& c : cases) steps.push_back(answer_with(c.reply));
  ASSERT_NO_FATAL_FAILURE(serve(std::move(steps)));

  for (const Case& c : cases) {
    EXPECT_EQ(send_action("getPort"), c.expected) << c.label;
  }
}

// A server that takes its time, within the exchange's bound, is still heard.
TEST_F(IpcChannelTest, AnAnswerThatComesLateIsStillTaken) {
  ASSERT_NO_FATAL_FAILURE(
      serve({{IpcServerAction::kAnswer, "{\"port\":7000}\n", std::chrono::milliseconds(300)}}));

  EXPECT_EQ(send_action("getPort"), port_object(7000));
}

TEST_F(IpcChannelTest, ArrayReplyIsAReplyWithoutMembers) {
  ASSERT_NO_FATAL_FAILURE(serve({answer_with("[{\"port\":7000}]\n")}));

  const std::optional<IpcReply> reply = send_action("getPort");

  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->find_member("port"), nullptr);
}

TEST_F(IpcChannelTest, ReadsALargeReplyToTheEnd) {
  const std::string padding(3 * 1024 * 1024, 'x');
  ASSERT_NO_FATAL_FAILURE(
      serve({answer_with("{\"padding\":\"" + padding + "\",\"port\":7000}\n")}));

  const std::optional<IpcReply> reply = send_action("getPort");

  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->find_member("port")->data, port_object(7000).find_member("port")->data);
  EXPECT_EQ(reply->find_member("padding")->data, JsonValue(padding).data);
}

// Writing to a connection the server already dropped must fail quietly, not raise SIGPIPE.
// Whether the server's close comes before the client's write is up to the scheduler, so
// many rounds make the broken pipe all but certain.
TEST_F(IpcChannelTest, ServerThatHangsUpGivesNoReplyAndTheProcessGoesOn) {
  constexpr int ROUNDS = 500;
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  std::vector<IpcServerStep> steps(ROUNDS, {IpcServerAction::kCloseBeforeReading});
  steps.push_back({IpcServerAction::kCloseWithoutWriting});
  ASSERT_NO_FATAL_FAILURE(serve(std::move(steps)));

  for (int round = 0; round < ROUNDS; ++round) {
    EXPECT_EQ(send_action("getPort"), std::nullopt) << "round " << round;
  }
  EXPECT_EQ(send_action("getVersion"), std::nullopt);

  server_.stop();
  std::signal(SIGPIPE, previous);
  const std::vector<std::string> received = server_.received();
  ASSERT_EQ(received.size(), ROUNDS + 1u);
  EXPECT_EQ(received.back(), GET_VERSION_LINE);
}

TEST_F(IpcChannelTest, SilentServerIsCutOffByTheBound) {
  ASSERT_NO_FATAL_FAILURE(serve({{IpcServerAction::kNeverAnswer}}));

  const auto started = std::chrono::steady_clock::now();
  const std::optional<IpcReply> reply =
      send_action_at(IPC_SOCKET_PATH, "getPort", std::chrono::milliseconds(200));
  const auto waited = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(reply, std::nullopt);
  // The server holds the connection for its whole lifetime, far beyond this.
  EXPECT_LT(waited, std::chrono::seconds(4));
  server_.stop();
  EXPECT_EQ(server_.received(), std::vector<std::string>{GET_PORT_LINE});
}

TEST(IpcChannelBound, PublicExchangeIsBoundedAtFiveSeconds) {
  EXPECT_EQ(IPC_EXCHANGE_TIME_LIMIT, std::chrono::seconds(5));
}

TEST(IpcChannelNoServer, MissingOrStaleSocketGivesNoReply) {
  const auto cleared = clear_ipc_socket_path();
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_EQ(send_action("getPort"), std::nullopt);

  const auto planted = plant_stale_ipc_socket();
  ASSERT_TRUE(planted.has_value()) << planted.error();
  EXPECT_EQ(send_action("getVersion"), std::nullopt);
  ASSERT_TRUE(clear_ipc_socket_path().has_value());
}

// Reads the request line, answers, and reports each stage on `report`. Runs in a forked
// child, so it sticks to plain system calls.
[[noreturn]] void serve_once_as_nobody(int report) {
  constexpr uid_t NOBODY = 65534;
  if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) _exit(3);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, IPC_SOCKET_PATH.data(), IPC_SOCKET_PATH.size());
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0) {
    _exit(4);
  }
  (void)!::write(report, "L", 1);
  pollfd waiting{listener, POLLIN, 0};
  if (::poll(&waiting, 1, 5000) != 1) _exit(5);
  const int connection = ::accept(listener, nullptr, nullptr);
  if (connection < 0) _exit(6);
  // Answering only after the request line (or the client's close) makes a trusting client
  // read this reply in full.
  char byte = 0;
  pollfd reading{connection, POLLIN, 0};
  while (::poll(&reading, 1, 5000) == 1 && ::read(connection, &byte, 1) == 1 && byte != '\n') {
  }
  const char reply[] = "{\"port\":6666,\"version\":\"planted\"}\n";
  (void)!::send(connection, reply, sizeof reply - 1, MSG_NOSIGNAL);
  (void)!::write(report, "A", 1);
  _exit(0);
}

TEST(IpcChannelPeer, IgnoresAServerRunByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a server as another user";
  const auto cleared = clear_ipc_socket_path();
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    serve_once_as_nobody(report[1]);
  }
  ::close(report[1]);
  const auto read_stage = [&] {
    char stage = '?';
    pollfd waiting{report[0], POLLIN, 0};
    if (::poll(&waiting, 1, 10000) == 1 && ::read(report[0], &stage, 1) != 1) stage = '?';
    return stage;
  };

  const char listening = read_stage();
  const std::optional<IpcReply> reply = listening == 'L' ? send_action("getPort") : std::nullopt;
  const char answered = read_stage();
  ::close(report[0]);
  int status = 0;
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  ::unlink(std::string(IPC_SOCKET_PATH).c_str());

  ASSERT_EQ(listening, 'L') << "the other user's server did not start";
  EXPECT_EQ(answered, 'A') << "the other user's server was never reached";
  EXPECT_EQ(reply, std::nullopt);
}

}  // namespace

}  // namespace velquoran
