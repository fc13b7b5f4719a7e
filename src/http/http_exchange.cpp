#include "http/http_exchange.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "common/deadline.h"
#include "common/large_buffer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velquoran {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Bodies land in strings that may grow into large buffers.
using ReplyBody = http::basic_string_body<char, std::char_traits<char>, LargeBufferAllocator<char>>;

// A reply head larger than this is not a Local API reply.
constexpr std::uint32_t MAX_REPLY_HEAD_BYTES = 1 << 20;

// One exchange is a handful of blocking steps on one socket, so they are plain system calls
// with poll() bounding each wait: no event loop, timer descriptor or worker thread to set up
// for a call that a script may make thousands of times. Beast still reads the reply head and
// any body that is not simply framed by its content-length.
struct HttpClientState {
  int fd = -1;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<ReplyBody>> parser;
};

HttpClient::HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() {
  if (state && state->fd >= 0) ::close(state->fd);
}

namespace {

// Bytes asked of the kernel per read while the size of what comes is unknown.
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

// Waits until `fd` is ready for `events`; false once the deadline has passed (`timed_out`
// set) or the wait fails.
bool wait_ready(int fd, short events, const Deadline& deadline, bool& timed_out) {
  const WaitResult result = velquoran::wait_ready(fd, events, deadline);
  timed_out = result == WaitResult::kTimedOut;
  return result == WaitResult::kReady;
}

TransportFailure failure_for(bool timed_out) {
  return timed_out ? TransportFailure::kTimedOut : TransportFailure::kFailed;
}

// A connected non-blocking socket to one of `endpoints`, tried in order, or the failure of
// the last attempt. A refusal the system reports as a time-out counts as one.
std::expected<int, TransportFailure> connect_to(const std::vector<tcp::endpoint>& endpoints,
                                                const Deadline& deadline) {
  TransportFailure failure = TransportFailure::kFailed;
  for (const tcp::endpoint& endpoint : endpoints) {
    const int fd = ::socket(endpoint.protocol().family(),
                            SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) continue;
    int error = 0;
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
      error = errno;
      if (error == EINPROGRESS || error == EINTR) {
        bool timed_out = false;
        if (!wait_ready(fd, POLLOUT, deadline, timed_out)) {
          ::close(fd);
          if (timed_out) return std::unexpected(TransportFailure::kTimedOut);
          continue;
        }
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
    if (error == 0) return fd;
    ::close(fd);
    failure = error == ETIMEDOUT ? TransportFailure::kTimedOut : TransportFailure::kFailed;
  }
  return std::unexpected(failure);
}

// Writes head and body with as few system calls as the socket allows: usually one.
std::expected<void, TransportFailure> send_all(int fd, std::string_view head, std::string_view body,
                                               const Deadline& deadline) {
  std::array<iovec, 2> parts = {iovec{const_cast<char*>(head.data()), head.size()},
                                iovec{const_cast<char*>(body.data()), body.size()}};
  std::size_t first = 0;
  while (first < parts.size()) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts.data() + first;
    message.msg_iovlen = parts.size() - first;
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      bool timed_out = false;
      if (errno == EAGAIN && wait_ready(fd, POLLOUT, deadline, timed_out)) continue;
      return std::unexpected(failure_for(timed_out || errno == ETIMEDOUT));
    }
    std::size_t sent = static_cast<std::size_t>(n);
    while (first < parts.size() && sent >= parts[first].iov_len) {
      sent -= parts[first].iov_len;
      parts[first].iov_len = 0;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
      parts[first].iov_len -= sent;
    }
  }
  return {};
}

// Reads what has arrived, up to `size` bytes, into `into`, waiting for at least one; 0 at the
// end of the stream.
std::expected<std::size_t, TransportFailure> receive_some(int fd, char* into, std::size_t size,
                                                          const Deadline& deadline) {
  for (;;) {
    const ssize_t n = ::recv(fd, into, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    bool timed_out = false;
    if (errno == EAGAIN && wait_ready(fd, POLLIN, deadline, timed_out)) continue;
    return std::unexpected(failure_for(timed_out || errno == ETIMEDOUT));
  }
}

// Feeds the parser until `done` holds, reading more as it asks for it. At the end of the
// stream the parser decides whether the message is complete.
template <typename Done>
std::expected<void, TransportFailure> parse_until(HttpClientState& state, const Deadline& deadline,
                                                  Done done) {
  auto& parser = *state.parser;
  while (!done()) {
    if (state.buffer.size() > 0) {
      error_code error;
      std::size_t used = 0;
      try {
        used = parser.put(state.buffer.data(), error);
      } catch (const std::bad_alloc&) {
        // A body that outgrows the memory cannot be read to its end.
        return std::unexpected(TransportFailure::kFailed);
      }
      state.buffer.consume(used);
      if (error && error != http::error::need_more) {
        return std::unexpected(TransportFailure::kFailed);
      }
      if (!error && used > 0) continue;
    }
    const auto space = state.buffer.prepare(READ_CHUNK_BYTES);
    auto received =
        receive_some(state.fd, static_cast<char*>(space.data()), space.size(), deadline);
    if (!received) return std::unexpected(received.error());
    if (*received == 0) {
      // The parser takes the end of the stream only after some input: a stream that ends
      // before a byte of the reply came is no reply (and broke Beast's precondition).
      if (!parser.got_some()) return std::unexpected(TransportFailure::kFailed);
      error_code error;
      parser.put_eof(error);
      if (error) return std::unexpected(TransportFailure::kFailed);
      return {};
    }
    state.buffer.commit(*received);
  }
  return {};
}

struct LookupResult {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::vector<tcp::endpoint> endpoints;
};

// The system resolver cannot be interrupted, so it runs on a thread of its own that the call
// leaves behind when the deadline passes first; the thread only touches the shared result.
std::expected<std::vector<tcp::endpoint>, TransportFailure> look_up(const std::string& name,
                                                                    std::uint16_t port,
                                                                    const Deadline& deadline) {
  auto result = std::make_shared<LookupResult>();
  std::thread([result, name, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<tcp::endpoint> endpoints;
    if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
      for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
      }
      ::freeaddrinfo(found);
    }
    const std::lock_guard lock(result->mutex);
    result->endpoints = std::move(endpoints);
    result->done = true;
    result->finished.notify_all();
  }).detach();

  std::unique_lock lock(result->mutex);
  if (deadline) {
    if (!result->finished.wait_until(lock, *deadline, [&] { return result->done; })) {
      return std::unexpected(TransportFailure::kTimedOut);
    }
  } else {
    result->finished.wait(lock, [&] { return result->done; });
  }
  if (result->endpoints.empty()) return std::unexpected(TransportFailure::kFailed);
  return std::move(result->endpoints);
}

std::expected<std::vector<tcp::endpoint>, TransportFailure> endpoints_of(const UrlHost& host,
                                                                         std::uint16_t port,
                                                                         const Deadline& deadline) {
  switch (host.kind) {
    case UrlHostKind::kIpv4:
      return std::vector{tcp::endpoint(net::ip::address_v4(host.ipv4), port)};
    case UrlHostKind::kIpv6: {
      net::ip::address_v6::bytes_type bytes;
      for (std::size_t i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<unsigned char>(host.ipv6[i] >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(host.ipv6[i] & 0xFF);
      }
      return std::vector{tcp::endpoint(net::ip::address_v6(bytes), port)};
    }
    case UrlHostKind::kDomain:
      break;
  }
  return look_up(host.domain, port, deadline);
}

void reset_parser(HttpClientState& state) {
  state.parser.emplace();
  state.parser->body_limit(boost::none);
  state.parser->header_limit(MAX_REPLY_HEAD_BYTES);
}

void close_connection(HttpClientState& state) {
  if (state.fd >= 0) {
    ::close(state.fd);
    state.fd = -1;
  }
  state.parser.reset();
  state.buffer.clear();
}

// The announced length is only what the server claims. Up to this size a body is taken in one
// allocation of exactly its length; past it the string grows with what has arrived, so that a
// reply claiming more than the memory holds fails once its bytes do not fit, not before the
// first of them comes (a failed allocation of the claimed size cannot even be survived in the
// sanitizer build, which aborts instead of throwing).
constexpr std::uint64_t ONE_ALLOCATION_BODY_BYTES = std::uint64_t{256} << 20;

// A body framed by its content-length goes from the socket straight into its string, without
// passing through the parser's buffer or being zero-filled first.
std::expected<LargeString, TransportFailure> read_sized_body(HttpClientState& state,
                                                             std::uint64_t length,
                                                             const Deadline& deadline) {
  LargeString body;
  std::optional<TransportFailure> failure;
  try {
    while (body.size() < length && !failure) {
      const std::size_t before = body.size();
      // The whole body when it is small enough, else as much again as has arrived.
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(
          length, before + std::max<std::uint64_t>(ONE_ALLOCATION_BODY_BYTES, before)));
      // GCC 12 may hand the operation its grown capacity instead of the size asked for, so the
      // size asked for is the one used.
      body.resize_and_overwrite(wanted, [&](char* data, std::size_t) {
        const std::size_t size = wanted;
        const auto buffered = state.buffer.data();
        std::size_t filled = before + std::min(size - before, buffered.size());
        std::memcpy(data + before, buffered.data(), filled - before);
        state.buffer.consume(filled - before);
        while (filled < size) {
          auto received = receive_some(state.fd, data + filled, size - filled, deadline);
          if (!received || *received == 0) {
            failure = received ? TransportFailure::kFailed : received.error();
            break;
          }
          filled += *received;
        }
        return filled;
      });
    }
  } catch (const std::exception&) {
    // A body that outgrows the memory cannot be read to its end.
    return std::unexpected(TransportFailure::kFailed);
  }
  if (failure) return std::unexpected(*failure);
  return body;
}

}  // namespace

std::expected<HttpClient, std::string> create_http_client() {
  try {
    HttpClient client;
    client.state = std::make_unique<HttpClientState>();
    return client;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<ReplyHead, TransportFailure> send_request(HttpClient& client, const UrlHost& host,
                                                        std::uint16_t port, std::string_view head,
                                                        std::string_view body,
                                                        const Deadline& deadline) {
  HttpClientState& state = *client.state;
  close_connection(state);

  auto endpoints = endpoints_of(host, port, deadline);
  if (!endpoints) return std::unexpected(endpoints.error());
  if (has_passed(deadline)) return std::unexpected(TransportFailure::kTimedOut);

  auto connected = connect_to(*endpoints, deadline);
  if (!connected) return std::unexpected(connected.error());
  state.fd = *connected;

  if (auto sent = send_all(state.fd, head, body, deadline); !sent) {
    return std::unexpected(sent.error());
  }

  while (true) {
    reset_parser(state);
    auto& parser = *state.parser;
    auto read = parse_until(state, deadline, [&] { return parser.is_header_done(); });
    if (!read) return std::unexpected(read.error());
    if (!parser.is_header_done()) return std::unexpected(TransportFailure::kFailed);
    const unsigned status = parser.get().result_int();
    // "101 Switching Protocols" ends the exchange like a final head: nothing asked for it.
    if (status >= 100 && status < 200 && status != 101) continue;

    ReplyHead reply{.status = static_cast<std::uint16_t>(status)};
    const auto& fields = parser.get();
    if (const auto location = fields.find(http::field::location); location != fields.end()) {
      reply.location = std::string(location->value());
    }
    return reply;
  }
}

std::expected<LargeString, TransportFailure> read_reply_body(HttpClient& client,
                                                             const Deadline& deadline) {
  HttpClientState& state = *client.state;
  if (state.fd < 0 || !state.parser) return std::unexpected(TransportFailure::kFailed);
  auto& parser = *state.parser;
  if (!parser.is_done() && !parser.chunked() && parser.content_length()) {
    auto body = read_sized_body(state, *parser.content_length(), deadline);
    close_connection(state);
    return body;
  }
  if (!parser.is_done()) {
    parser.eager(true);
    auto read = parse_until(state, deadline, [&] { return parser.is_done(); });
    if (!read || !parser.is_done()) {
      close_connection(state);
      return std::unexpected(read ? TransportFailure::kFailed : read.error());
    }
  }
  LargeString body = std::move(parser.release().body());
  close_connection(state);
  return body;
}

}  // namespace velquoran
