/*
 * Serves canned or computed HTTP replies on the loopback address from a background thread. A
 * server works in one of two modes: it plays a fixed script, one entry per connection, and records
 * the requests, or it answers connections through a responder until it is finished. Both handle
 * one connection at a time and share the helpers for reading, pausing and sending. The caller's
 * thread sets the stop flag and joins the worker before it touches the recorded requests or the
 * listener.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/console.h"

namespace velquoran {

namespace {

using Clock = std::chrono::steady_clock;

// Every wait is sliced so that a stop request is noticed promptly.
constexpr std::chrono::milliseconds POLL_SLICE{50};
// How long one request may take to arrive once its connection is accepted.
constexpr std::chrono::seconds REQUEST_READ_LIMIT{5};

// Gives the time left in milliseconds, held between 0 and 50: with 20 ms left it returns 20, with
// 3 s left 50, and once the time has passed 0, never a negative value, which poll would take as no
// limit.
int slice_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), POLL_SLICE).count());
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The content-length of a request head, 0 when there is none.
std::size_t declared_body_length(std::string_view head) {
  const std::string lowered = lower_ascii(head);
  // The line break in front keeps the name from matching in the request line or in the middle of
  // another header. The 17 below is the length of this search text, so the scan starts just after
  // the colon.
  const std::size_t at = lowered.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  std::size_t i = at + 17;
  while (i < lowered.size() && lowered[i] == ' ') ++i;
  std::size_t length = 0;
  while (i < lowered.size() && lowered[i] >= '0' && lowered[i] <= '9') {
    length = length * 10 + static_cast<std::size_t>(lowered[i] - '0');
    ++i;
  }
  return length;
}

// Reads one request: the head up to its blank line and the declared body (unless `head_only`),
// or whatever came before the client closed or the time ran out.
std::string read_request(int fd, Clock::time_point until, bool head_only = false) {
  // Received bytes gather here until the request is complete. A timeout, a close or a receive
  // error ends the loop too, so callers may get a partial or empty string.
  std::string data;
  char chunk[4096];
  while (Clock::now() < until) {
    const std::size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos && head_only) {
      data.resize(head_end + 4);
      break;
    }
    // The head is passed with the line break of its last header. With the blank line found at
    // offset 30 and a declared length of 5, the request is complete at 30 + 4 + 5 = 39 bytes.
    if (head_end != std::string::npos &&
        data.size() >= head_end + 4 + declared_body_length(data.substr(0, head_end + 2))) {
      break;
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, slice_ms(until)) <= 0) continue;
    // Reading the head only, the body that follows it stays unread.
    const ssize_t n =
        head_only ? ::recv(fd, chunk, sizeof chunk, MSG_PEEK) : ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    if (head_only) {
      // Peeked bytes are joined to the earlier ones because the blank line may be split between
      // two reads. If data ends in "\r\n" and the peek shows "\r\nabc", the match starts 2 bytes
      // before the end of data, so take is 2 and "abc" stays in the socket.
      const std::string seen = data + std::string(chunk, static_cast<std::size_t>(n));
      const std::size_t end = seen.find("\r\n\r\n");
      const std::size_t take =
          end == std::string::npos ? static_cast<std::size_t>(n) : end + 4 - data.size();
      // The peek removed nothing, so the same bytes are received again, this time for good and
      // only as far as the head goes.
      if (::recv(fd, chunk, take, 0) != static_cast<ssize_t>(take)) break;
      data.append(chunk, take);
      continue;
    }
    data.append(chunk, static_cast<std::size_t>(n));
  }
  return data;
}

// Waits `pause` without reading; false when a stop was requested meanwhile.
bool pause_without_reading(std::chrono::milliseconds pause,
                           const std::atomic<bool>& stop_requested) {
  // Used when a connection is answered after its head: reading here would consume the body that is
  // meant to stay unread. A client that leaves is therefore not noticed during this pause.
  const Clock::time_point until = Clock::now() + pause;
  while (Clock::now() < until) {
    if (stop_requested) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(POLL_SLICE, until - Clock::now()));
  }
  return true;
}

// Waits `pause`; false when the client went away or a stop was requested meanwhile.
bool pause_while_connected(int fd, std::chrono::milliseconds pause,
                           const std::atomic<bool>& stop_requested) {
  const Clock::time_point until = Clock::now() + pause;
  char discard[512];
  while (Clock::now() < until) {
    if (stop_requested) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, slice_ms(until)) <= 0) continue;
    // Further bytes from the client are thrown away; reading is the way to learn of a close, which
    // shows up as a result of 0. EAGAIN and EINTR only mean there is nothing to read yet.
    const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
  }
  return true;
}

// One send may take only part of the bytes, so the rest is retried until none is left.
// MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE. Empty
// input succeeds without a call.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// The socket is bound and listening before the thread starts, so a client may connect as soon as
// the constructor returns. A constructor that throws does not run its destructor, which is why the
// failure path closes the listener itself.
FakeHttpServer::FakeHttpServer(std::vector<FakeConnection> script,
                               std::chrono::milliseconds lifetime) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) throw std::runtime_error("fake server: socket failed");
  port_ = bind_to_loopback(listener_);
  if (port_ == 0 || ::listen(listener_, 16) != 0) {
    ::close(listener_);
    throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
  }
  thread_ = std::thread([this, script = std::move(script), lifetime]() mutable {
    serve(std::move(script), lifetime);
  });
}

FakeHttpServer::~FakeHttpServer() {
  finish();
}

// Joining comes before the listener is closed and the requests are read, because the worker uses
// both without a lock. A second call finds nothing to join or close and returns the same list, so
// the destructor may follow an explicit call.
std::vector<std::string> FakeHttpServer::finish() {
  stop_requested_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
  return requests_;
}

void FakeHttpServer::serve(std::vector<FakeConnection> script, std::chrono::milliseconds lifetime) {
  const Clock::time_point end_of_life = Clock::now() + lifetime;
  for (FakeConnection& connection : script) {
    int fd = -1;
    while (fd < 0 && Clock::now() < end_of_life) {
      // The flag is read before accept, not after. A connection already queued when the stop was
      // requested is thus still picked up by one last accept, and the loop ends only if that finds
      // nothing.
      const bool last_look = stop_requested_;
      fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 || last_look) break;
      pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
      ::poll(&p, 1, slice_ms(end_of_life));
    }
    // Without a client before the stop or the end of life, the remaining script entries are
    // dropped.
    if (fd < 0) return;

    // A connection taken after the stop request is read for at most 1 second and recorded, but
    // gets no answer, so finish does not wait through the script's pauses.
    const bool stopping = stop_requested_;
    const Clock::time_point read_until = std::min(
        end_of_life, Clock::now() + (stopping ? std::chrono::seconds(1) : REQUEST_READ_LIMIT));
    std::string request = read_request(fd, read_until, connection.answer_after_head);
    // A responder takes precedence over fixed steps. It has to run before the request is moved
    // into the record on the next statement.
    const std::vector<FakeStep> steps =
        connection.respond ? connection.respond(request) : connection.steps;
    requests_.push_back(std::move(request));
    if (!stopping) {
      for (const FakeStep& step : steps) {
        // A pause of zero skips the connection check, so nothing sent by the client is read and
        // discarded before the answer.
        const bool waited =
            connection.answer_after_head
                ? pause_without_reading(step.pause, stop_requested_)
                : step.pause.count() == 0 || pause_while_connected(fd, step.pause, stop_requested_);
        if (!waited || !send_all(fd, step.bytes)) break;
        bool open = true;
        // The step's bytes have been sent once by now and go out again until repeat_for has
        // passed. With a repeat_for of zero the loop body does not run.
        for (const Clock::time_point until = Clock::now() + step.repeat_for;
             open && !stop_requested_ && Clock::now() < until;) {
          open = send_all(fd, step.bytes);
        }
        if (!open) break;
      }
    }
    ::close(fd);
    if (stopping) return;
  }
}

std::expected<std::unique_ptr<FakeHttpServer>, std::string> FakeHttpServer::serve_until_finished(
    std::uint16_t port, FakeResponder respond) {
  std::unique_ptr<FakeHttpServer> server(new FakeHttpServer());
  server->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // On the error returns here the unique_ptr destroys the server, and its destructor closes the
  // listener; no thread exists yet to be joined.
  if (server->listener_ < 0) return std::unexpected("socket: " + describe_os_error(errno));
  // A server restarted on its usual port must not wait for the last run's closed connections.
  const int reuse = 1;
  ::setsockopt(server->listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(server->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server->listener_, 64) != 0 ||
      ::getsockname(server->listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first because building the message may make calls that change errno.
    const int error = errno;
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                           describe_os_error(error));
  }
  // The address was read back with getsockname, so a requested port of 0 yields the port the
  // system chose.
  server->port_ = ntohs(address.sin_port);
  // The thread keeps a plain pointer to the object. Moving the unique_ptr to the caller does not
  // move the object, and the destructor joins the thread before the object goes away.
  FakeHttpServer* self = server.get();
  server->thread_ = std::thread(
      [self, respond = std::move(respond)]() mutable { self->serve_responding(respond); });
  return server;
}

// Runs until a stop is requested, with no script and no limit on the number of connections.
// Requests are passed to the responder but not recorded, so finish returns an empty list in this
// mode.
void FakeHttpServer::serve_responding(const FakeResponder& respond) {
  // A client that stops reading must not hold the server for longer than this.
  constexpr timeval SEND_LIMIT{.tv_sec = 5, .tv_usec = 0};
  while (!stop_requested_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
      ::poll(&p, 1, static_cast<int>(POLL_SLICE.count()));
      continue;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &SEND_LIMIT, sizeof SEND_LIMIT);
    const std::string request = read_request(fd, Clock::now() + REQUEST_READ_LIMIT);
    // A client that connects and sends nothing is closed without asking the responder. A partial
    // request is still passed on.
    if (!request.empty()) {
      for (const FakeStep& step : respond(request)) {
        if (step.pause.count() > 0 && !pause_while_connected(fd, step.pause, stop_requested_))
          break;
        if (!send_all(fd, step.bytes)) break;
      }
    }
    ::close(fd);
  }
}

// Header lines are given without line endings; the last line break added here forms the blank line
// that ends the head.
std::string http_head(int status, const std::vector<std::string>& header_lines) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const std::string& line : header_lines) head += line + "\r\n";
  return head + "\r\n";
}

// The length counts bytes, not characters, so a body with multi-byte text is still framed
// correctly. It is added after the caller's headers, which should not contain one of their own.
std::string http_reply(int status, std::string_view body, std::vector<std::string> header_lines) {
  header_lines.push_back("content-length: " + std::to_string(body.size()));
  return http_head(status, header_lines) + std::string(body);
}

FakeConnection answer(int status, std::string_view body, std::vector<std::string> header_lines) {
  return FakeConnection{
      .steps = {FakeStep{.bytes = http_reply(status, body, std::move(header_lines))}}};
}

FakeConnection redirect_to(int status, std::string_view location) {
  return FakeConnection{
      .steps = {FakeStep{.bytes = http_reply(status, "", {"location: " + std::string(location)})}}};
}

// Returns what follows the first blank line, and an empty string when the head never ended.
std::string request_body(std::string_view request) {
  const std::size_t head_end = request.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return "";
  return std::string(request.substr(head_end + 4));
}

// The socket is bound but never put into listening state, so connections to the port are refused
// while the open descriptor keeps it reserved. If the socket cannot be created, no port is bound.
RefusingPort::RefusingPort() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd >= 0) port = bind_to_loopback(fd);
}

RefusingPort::~RefusingPort() {
  if (fd >= 0) ::close(fd);
}

// The port field stays 0, which lets the system pick a free port; getsockname then tells which
// one. A result of 0 can therefore only mean failure, and the descriptor stays with the caller in
// either case.
std::uint16_t bind_to_loopback(int fd) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

}  // namespace velquoran
