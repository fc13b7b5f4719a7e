#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velquoran {

// A scripted HTTP server on 127.0.0.1 (ephemeral port) that runs on a thread of the test.
// It accepts connections one after another, reads each request in full (head, then as many
// body bytes as its content-length says) and records its exact bytes, then plays that
// connection's steps and closes it. It stops by itself after the last scripted connection or
// when its lifetime is over, and every wait inside it is bounded. Acting as an HTTP proxy
// needs nothing special: the recorded request is then in absolute form.

struct FakeStep {
  std::chrono::milliseconds pause{0};  // before sending; cut short when the client leaves
  std::string bytes;                   // sent as they are, possibly nothing
  // When set, `bytes` go out again and again for this long, or until the client leaves.
  std::chrono::milliseconds repeat_for{0};
};

// What one connection does after the request has arrived. `respond`, when set, is asked with
// the request bytes instead of using `steps`.
struct FakeConnection {
  std::vector<FakeStep> steps;
  std::function<std::vector<FakeStep>(std::string_view request)> respond;
  // Answers once the request head is in, without waiting for the body, and reads nothing more:
  // the pauses hold the connection without draining it. The recorded request is the head.
  bool answer_after_head = false;
};

// Answers one request, given its exact bytes, with the steps to play on its connection.
using FakeResponder = std::function<std::vector<FakeStep>(std::string_view request)>;

struct FakeHttpServer {
  explicit FakeHttpServer(std::vector<FakeConnection> script,
                          std::chrono::milliseconds lifetime = std::chrono::seconds(10));
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Serves with no script and no lifetime on 127.0.0.1:`port` (0 for an ephemeral one): each
  // connection, one after another, gets the steps that `respond` gives for its request, until
  // finish(). Nothing is recorded, so a long run does not grow; finish() returns no requests.
  // The error tells why the port cannot be listened on.
  static std::expected<std::unique_ptr<FakeHttpServer>, std::string> serve_until_finished(
      std::uint16_t port, FakeResponder respond);

  std::uint16_t port() const { return port_; }

  // Stops serving (a connection still waiting in the queue is recorded without an answer)
  // and returns the request bytes of every connection, in order of arrival.
  std::vector<std::string> finish();

 private:
  FakeHttpServer() = default;
  void serve(std::vector<FakeConnection> script, std::chrono::milliseconds lifetime);
  void serve_responding(const FakeResponder& respond);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_requested_{false};
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Binds `fd` to a free port on 127.0.0.1; returns the port, or 0 when that failed.
std::uint16_t bind_to_loopback(int fd);

// A loopback port on which connections are refused: bound for as long as it lives, never
// listening. `port` is 0 when no port could be had.
struct RefusingPort {
  int fd = -1;
  std::uint16_t port = 0;

  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
};

// "HTTP/1.1 <status> <reason>\r\n", the header lines, "\r\n".
std::string http_head(int status, const std::vector<std::string>& header_lines = {});

// A whole reply framed by content-length.
std::string http_reply(int status, std::string_view body,
                       std::vector<std::string> header_lines = {"content-type: application/json"});

// One connection that answers at once with `http_reply`.
FakeConnection answer(int status, std::string_view body,
                      std::vector<std::string> header_lines = {"content-type: application/json"});

// One connection that answers with a redirection to `location`.
FakeConnection redirect_to(int status, std::string_view location);

// The bytes after the blank line that ends a request head.
std::string request_body(std::string_view request);

}  // namespace velquoran
