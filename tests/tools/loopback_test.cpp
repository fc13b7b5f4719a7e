// The loopback server library: request framing with its limits, the accept loop, the sockets.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback/connection_server.h"
#include "loopback/http_request.h"
#include "loopback/loopback_socket.h"

namespace velquoran {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each case holds either the body expected or the failure expected, in the same std::expected
// shape, so good and bad requests run through one loop.
TEST(LoopbackHttpRequest, FramesRequestsAndHoldsTheLimits) {
  struct Case {
    std::string label;
    std::string bytes;
    std::expected<std::string, HttpRequestFailure> body;
  };
  // Small limits keep the cases short. The body cases go one byte over 16: content-length 17, and
  // a chunk size of 11, which is hexadecimal for 17. The huge announced length arrives with no
  // body at all and must still be called too large, not incomplete, so the announcement alone
  // decides.
  const HttpRequestLimits limits{.head_bytes = 1024, .body_bytes = 16};
  const std::vector<Case> cases = {
      {"content-length", "POST /a HTTP/1.1\r\ncontent-LENGTH: 4\r\n\r\n{}{}extra", "{}{}"},
      {"no body", "POST /a HTTP/1.1\r\nhost: x\r\n\r\n", ""},
      {"chunked", "POST /a HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "{}"},
      {"head cut short", "POST /a HTTP/1.1\r\n", std::unexpected(HttpRequestFailure::kIncomplete)},
      {"body cut short", "POST /a HTTP/1.1\r\ncontent-length: 9\r\n\r\n{}",
       std::unexpected(HttpRequestFailure::kIncomplete)},
      {"nothing", "", std::unexpected(HttpRequestFailure::kNothingSent)},
      {"not HTTP", "GARBAGE\r\n\r\n", std::unexpected(HttpRequestFailure::kMalformed)},
      {"bad length", "POST /a HTTP/1.1\r\ncontent-length: x\r\n\r\n",
       std::unexpected(HttpRequestFailure::kMalformed)},
      {"huge announced length", "POST /a HTTP/1.1\r\ncontent-length: 99999999999\r\n\r\n",
       std::unexpected(HttpRequestFailure::kBodyTooLarge)},
      {"body over the limit",
       "POST /a HTTP/1.1\r\ncontent-length: 17\r\n\r\n" + std::string(17, 'x'),
       std::unexpected(HttpRequestFailure::kBodyTooLarge)},
      {"chunks over the limit",
       "POST /a HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'x'),
       std::unexpected(HttpRequestFailure::kBodyTooLarge)},
      {"head over the limit", "POST /a HTTP/1.1\r\nx: " + std::string(2000, 'x') + "\r\n\r\n",
       std::unexpected(HttpRequestFailure::kHeadTooLarge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto request = parse_http_request(c.bytes, limits);
    // Has to be an ASSERT: once both sides agree, the branches below may read the body or the
    // error of both without touching the one that is not there.
    ASSERT_EQ(request.has_value(), c.body.has_value());
    if (request) {
      EXPECT_EQ(request->body, *c.body);
    } else {
      EXPECT_EQ(request.error(), c.body.error());
    }
  }
}

// The target is in absolute form, as a proxy receives it, and the path must come out without
// scheme, host, port or query. Header names are looked up in lower case although the request
// shouts them, and the spaces around the value go while the one inside "key one" stays.
TEST(LoopbackHttpRequest, KeepsHeadersTrimmedUnderLowerCaseNames) {
  const auto request = parse_http_request(
      "POST http://127.0.0.1:6873/api/v1/env/list?x=1 HTTP/1.1\r\n"
      "AUTHORIZATION:  key one \r\ncontent-length: 0\r\n\r\n");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request_target_path(request->target), "/api/v1/env/list");
  // Checked before the next line dereferences it, since header() returns a null pointer for a name
  // the request lacks.
  ASSERT_NE(request->header("authorization"), nullptr);
  EXPECT_EQ(*request->header("authorization"), "key one");
  EXPECT_EQ(request->header("x-missing"), nullptr);
}

// Returns a connected descriptor that the caller must close, or -1 when the connection was
// refused, which the refusal test below relies on.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Limits each recv() to 10 s, so a server that neither answers nor closes fails a test instead
  // of hanging it.
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Everything the server sends until it closes.
std::string exchange(int fd, std::string_view request) {
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The loop ends on 0, when the server closes, and also on -1, for an error or the 10-s timeout;
  // both return what has arrived so far. The descriptor stays open for the caller.
  std::string reply;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, n);
  return reply;
}

// A server that answers each request line with itself, waiting up to 3 s for it.
std::expected<std::uint16_t, std::string> start_echo(ConnectionServer& server, Serving serving) {
  auto listener = listen_on_loopback(0, 16);
  if (!listener) return std::unexpected(listener.error());
  // Read before the listener is moved into the server. Port 0 was asked for, so this is where the
  // caller learns the real one.
  const std::uint16_t port = listener->port;
  auto started =
      server.start(std::move(*listener), {.serving = serving}, [](int fd, const StopSignal& stop) {
        const std::string line = read_line(fd, 1024, Clock::now() + 3s, stop);
        send_all(fd, line, Clock::now() + 3s, stop);
      });
  if (!started) return std::unexpected(started.error());
  return port;
}

// How long a second client waits for its answer while a first one sits idle.
std::chrono::milliseconds wait_behind_idle_client(Serving serving) {
  ConnectionServer server;
  const auto port = start_echo(server, serving);
  EXPECT_TRUE(port.has_value());
  const int idle = connect_to(*port);
  // Gives the server time to accept the idle client. Without the pause the busy client might be
  // taken first, and serving one at a time would then show no delay.
  std::this_thread::sleep_for(50ms);  // accepted first
  const int busy = connect_to(*port);
  const auto start = Clock::now();
  EXPECT_EQ(exchange(busy, "hello\n"), "hello\n");
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Stopping ends the idle connection's handler at once instead of at its 3-s limit.
  const auto stop_start = Clock::now();
  // Both client sockets are still open here on purpose: closing the idle one first would end its
  // handler's read and hide whether stop() can interrupt it.
  server.stop();
  EXPECT_LT(Clock::now() - stop_start, 1s);
  ::close(idle);
  ::close(busy);
  return waited;
}

// The idle client's handler gives up after 3 s. Serving concurrently, the second client must be
// answered well before that, within 1 s; one at a time, it waits the 3 s less the 50 ms already
// slept, about 2950 ms, and the bound of 2500 ms leaves room for timing.
TEST(LoopbackConnectionServer, AnIdleClientDelaysNobodyWhenServingConcurrently) {
  EXPECT_LT(wait_behind_idle_client(Serving::kConcurrently), 1000ms);
  // The same server one connection at a time makes the second client wait out the first.
  EXPECT_GE(wait_behind_idle_client(Serving::kOneAtATime), 2500ms);
}

TEST(LoopbackConnectionServer, ConnectionLimitThenRefusal) {
  auto listener = listen_on_loopback(0, 16);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const std::uint16_t port = listener->port;
  ConnectionServer server;
  ASSERT_TRUE(
      server
          .start(
              std::move(*listener),
              {.serving = Serving::kOneAtATime, .connection_limit = 1, .refuse_when_done = true},
              [](int fd, const StopSignal& stop) { send_all(fd, "one", Clock::now() + 3s, stop); })
          .has_value());
  // The handler sends without reading, so the empty request in the exchange is enough. This one
  // connection uses up the limit of 1.
  const int first = connect_to(port);
  EXPECT_EQ(exchange(first, ""), "one");
  ::close(first);
  // The listener closes right after the first connection; give it a moment.
  int second = -1;
  // Tries up to 100 times, 10 ms apart, about a second in all. A refused connection sets second to
  // -1 and ends the loop early; if every attempt connects, second keeps a non-negative number and
  // the check below fails.
  for (int i = 0; i < 100 && (second = connect_to(port)) >= 0; ++i) {
    ::close(second);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(second, 0);
}

TEST(LoopbackUnixSocket, TakesOverOnlyAStaleSocketAndRemovesOnlyItsOwnFile) {
  // The process id keeps test runs that go on at the same time from sharing a path, and the unlink
  // clears what an earlier run with the same id may have left.
  const std::string path = "/tmp/velquoran-loopback-test-" + std::to_string(::getpid());
  ::unlink(path.c_str());
  struct stat status {};
  {
    // The inner block sets the lifetimes: its end destroys the taker's listener, and the check
    // after the block expects the file to go with it.
    auto live = listen_on_unix_socket(path, 4);
    ASSERT_TRUE(live.has_value()) << live.error();
    const auto second = listen_on_unix_socket(path, 4);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().find("live server"), std::string::npos) << second.error();
    stop_listening(*live);  // now stale: the file stays, nobody listens
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    auto taker = listen_on_unix_socket(path, 4);
    ASSERT_TRUE(taker.has_value()) << taker.error();
    // Assigning an error destroys the first listener while the second one holds the path. Its
    // cleanup must notice that the file is no longer its own; removing it by name alone would
    // leave the taker unreachable.
    live = std::unexpected(std::string("gone"));
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << "the file is the taker's now";
  }
  EXPECT_NE(::lstat(path.c_str(), &status), 0) << "its owner removes the file";

  // A directory stands for anything at the path that is not a socket: listening must fail. The
  // test removes the directory itself afterwards.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(listen_on_unix_socket(path, 4).has_value());
  ::rmdir(path.c_str());
}

}  // namespace

}  // namespace velquoran
