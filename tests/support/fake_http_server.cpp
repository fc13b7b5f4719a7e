#include "support/fake_http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace velquoran {

namespace {

using Clock = std::chrono::steady_clock;

// How long one request may take to arrive once its connection is accepted: a hundred megabytes
// under sanitizers on a busy machine take seconds.
constexpr std::chrono::seconds REQUEST_READ_LIMIT{20};

// The client under test sends what it is given, a hundred megabytes among it; the limits only
// keep a broken one from filling the memory.
constexpr HttpRequestLimits FAKE_REQUEST_LIMITS{.head_bytes = std::size_t{1} << 20,
                                                .body_bytes = std::uint64_t{256} << 20};

}  // namespace

FakeHttpServer::FakeHttpServer(std::vector<FakeConnection> script,
                               std::chrono::milliseconds lifetime)
    : script_(std::move(script)), end_of_life_(Clock::now() + lifetime) {
  auto listener = listen_on_loopback(0, 16);
  if (!listener) throw std::runtime_error("scripted HTTP server: " + listener.error());
  port_ = listener->port;
  const ServeSettings settings{.serving = Serving::kOneAtATime,
                               .connection_limit = script_.size(),
                               .accept_until = end_of_life_};
  auto started = server_.start(std::move(*listener), settings,
                               [this](int fd, const StopSignal& stop) { serve(fd, stop); });
  if (!started) throw std::runtime_error("scripted HTTP server: " + started.error());
}

FakeHttpServer::~FakeHttpServer() {
  finish();
}

std::vector<std::string> FakeHttpServer::finish() {
  server_.stop();
  const std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::serve(int fd, const StopSignal& stop) {
  const FakeConnection& connection = script_[next_++];
  const Deadline end_of_life = end_of_life_;
  // The request is read whole even when a stop comes meanwhile, so that it is recorded as
  // the client sent it.
  const Deadline read_until = std::min(end_of_life_, Clock::now() + REQUEST_READ_LIMIT);
  std::string request =
      connection.answer_after_head
          ? read_http_head(fd, FAKE_REQUEST_LIMITS, read_until, StopSignal{}).raw
          : read_http_request(fd, FAKE_REQUEST_LIMITS, true, read_until, StopSignal{}).raw;
  const std::vector<FakeStep> steps =
      connection.respond ? connection.respond(request) : connection.steps;
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  for (const FakeStep& step : steps) {
    // After the head alone the connection is held without draining what the client sends.
    const Deadline pause_end = Clock::now() + step.pause;
    const bool waited = connection.answer_after_head
                            ? wait_ready_or_stop(-1, 0, pause_end, stop) == Readiness::kTimedOut
                            : step.pause.count() == 0 || hold_while_connected(fd, pause_end, stop);
    if (!waited || !send_all(fd, step.bytes, end_of_life, stop)) break;
    bool open = true;
    for (const Clock::time_point until = Clock::now() + step.repeat_for;
         open && !stop.requested() && Clock::now() < until;) {
      open = send_all(fd, step.bytes, end_of_life, stop);
    }
    if (!open) break;
  }
}

FakeConnection answer(int status, std::string_view body, std::vector<std::string> header_lines) {
  return FakeConnection{
      .steps = {FakeStep{.bytes = http_reply(status, body, std::move(header_lines))}}};
}

FakeConnection redirect_to(int status, std::string_view location) {
  return FakeConnection{
      .steps = {FakeStep{.bytes = http_reply(status, "", {"location: " + std::string(location)})}}};
}

std::string request_body(std::string_view request) {
  const std::size_t head_end = request.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return "";
  return std::string(request.substr(head_end + 4));
}

RefusingPort::RefusingPort() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd >= 0) port = bind_to_loopback(fd);
}

RefusingPort::~RefusingPort() {
  if (fd >= 0) ::close(fd);
}

std::uint16_t bind_to_loopback(int fd) {
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

}  // namespace velquoran
