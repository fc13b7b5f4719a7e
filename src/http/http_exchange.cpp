#include "http/http_exchange.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/ascii.h"
#include "common/owned_descriptor.h"

namespace velquoran {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// A reply head larger than this is not a Local API reply.
constexpr std::uint32_t MAX_REPLY_HEAD_BYTES = 1 << 20;

// A body of any framing is kept where a large one goes on whole huge pages.
using ReplyBody = http::basic_string_body<char, std::char_traits<char>, LargeBufferAllocator<char>>;

// One exchange is a handful of blocking steps on one socket, so they are plain system calls
// with poll() bounding each wait: no event loop, timer descriptor or worker thread to set up
// for a call that a script may make thousands of times. Beast reads the reply head and any
// body that is not simply framed by its content-length.
struct HttpConnectionState {
  OwnedDescriptor socket;
  int cancel_fd = -1;  // see HttpConnection
  // What has arrived and the parser has not taken yet.
  beast::basic_flat_buffer<LargeBufferAllocator<char>> buffer;
  std::optional<http::response_parser<ReplyBody>> parser;
  bool start_line_checked = false;
};

HttpConnection::HttpConnection() = default;
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;
HttpConnection::~HttpConnection() = default;

namespace {

// Bytes asked of the kernel per read while the size of what comes is unknown.
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
// Bytes asked per read of a reply head. A head is short, and a body framed by its length is
// read into its own place once the head tells it: a larger buffer here would be fresh memory
// (a fault per page) that only the first piece of such a body passes through.
constexpr std::size_t HEAD_READ_BYTES = 4 * 1024;

// The parser needs a whole head, chunk-size line (extensions included) or trailer section
// before it takes any of it; none of them may hold more than this, like the head itself.
constexpr std::size_t MAX_UNPARSED_BYTES = MAX_REPLY_HEAD_BYTES;

ExchangeFailure failure_for(bool timed_out) {
  return timed_out ? ExchangeFailure::kTimedOut : ExchangeFailure::kFailed;
}

// A connected non-blocking socket to one of `addresses`, tried in order, or the failure of
// the last attempt. A refusal the system reports as a time-out counts as one.
std::expected<int, ExchangeFailure> connect_to(std::span<const SocketAddress> addresses,
                                               const Deadline& deadline, int cancel_fd) {
  ExchangeFailure failure = ExchangeFailure::kFailed;
  for (const SocketAddress& address : addresses) {
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            IPPROTO_TCP);
    if (fd < 0) continue;
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
      error = errno;
      if (error == EINPROGRESS || error == EINTR) {
        const WaitResult waited = wait_ready(fd, POLLOUT, deadline, cancel_fd);
        if (waited != WaitResult::kReady) {
          ::close(fd);
          if (waited == WaitResult::kTimedOut) return std::unexpected(ExchangeFailure::kTimedOut);
          continue;
        }
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
    if (error == 0) return fd;
    ::close(fd);
    failure = error == ETIMEDOUT ? ExchangeFailure::kTimedOut : ExchangeFailure::kFailed;
  }
  return std::unexpected(failure);
}

// Reads what has arrived, up to `size` bytes, into `into`, waiting for at least one; 0 at the
// end of the stream. A peer that never stops sending still meets the deadline here.
std::expected<std::size_t, ExchangeFailure> receive_some(int fd, char* into, std::size_t size,
                                                         const Deadline& deadline, int cancel_fd) {
  for (;;) {
    if (has_passed(deadline)) return std::unexpected(ExchangeFailure::kTimedOut);
    const ssize_t n = ::recv(fd, into, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(failure_for(errno == ETIMEDOUT));
    const WaitResult waited = wait_ready(fd, POLLIN, deadline, cancel_fd);
    if (waited != WaitResult::kReady)
      return std::unexpected(failure_for(waited == WaitResult::kTimedOut));
  }
}

// Adds what has arrived to the buffer; 0 at the end of the stream.
std::expected<std::size_t, ExchangeFailure> receive_into_buffer(HttpConnectionState& state,
                                                                const Deadline& deadline) {
  if (state.buffer.size() >= MAX_UNPARSED_BYTES) return std::unexpected(ExchangeFailure::kFailed);
  const bool in_body = state.parser && state.parser->is_header_done();
  const auto space = state.buffer.prepare(in_body ? READ_CHUNK_BYTES : HEAD_READ_BYTES);
  auto received = receive_some(state.socket.get(), static_cast<char*>(space.data()), space.size(),
                               deadline, state.cancel_fd);
  if (received) state.buffer.commit(*received);
  return received;
}

void start_head(HttpConnectionState& state) {
  state.parser.emplace();
  state.parser->body_limit(boost::none);
  state.parser->header_limit(MAX_REPLY_HEAD_BYTES);
  state.start_line_checked = false;
}

// "HTTP/1.1 200" and the line end: a status line whose reason phrase is left out together with
// the space before it. Servers send it, and common clients read it as an empty reason; the
// parser wants the space, so it is put in.
void add_missing_reason_space(HttpConnectionState& state) {
  if (state.start_line_checked || state.parser->got_some()) return;
  const auto data = state.buffer.data();
  const std::string_view text(static_cast<const char*>(data.data()), data.size());
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return;
  state.start_line_checked = true;
  std::string_view line = text.substr(0, line_end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto digit = [&](std::size_t i) { return is_ascii_digit(line[i]); };
  if (line.size() != 12 || !line.starts_with("HTTP/") || !digit(5) || line[6] != '.' || !digit(7) ||
      line[8] != ' ' || !digit(9) || !digit(10) || !digit(11)) {
    return;
  }
  std::string fixed;
  fixed.reserve(text.size() + 1);
  fixed.append(line);
  fixed.push_back(' ');
  fixed.append(text.substr(line.size()));
  state.buffer.consume(state.buffer.size());
  const auto space = state.buffer.prepare(fixed.size());
  std::memcpy(space.data(), fixed.data(), fixed.size());
  state.buffer.commit(fixed.size());
}

// Gives the parser what the buffer holds; true when it took some of it. Whatever the parser
// throws (a field value beyond its 64 KiB, no memory for the body) fails the exchange.
std::expected<bool, ExchangeFailure> feed_parser(HttpConnectionState& state) {
  if (state.buffer.size() == 0) return false;
  add_missing_reason_space(state);
  error_code error;
  std::size_t used = 0;
  try {
    used = state.parser->put(state.buffer.data(), error);
  } catch (const std::exception&) {
    return std::unexpected(ExchangeFailure::kFailed);
  }
  state.buffer.consume(used);
  if (error && error != http::error::need_more) return std::unexpected(ExchangeFailure::kFailed);
  return used > 0;
}

// Parses the heads the buffer holds, skipping interim ones, without reading: the final head
// once it is complete, else nothing.
std::expected<std::optional<ReplyHead>, ExchangeFailure> parse_buffered_heads(
    HttpConnectionState& state, const Deadline& deadline) {
  for (;;) {
    if (has_passed(deadline)) return std::unexpected(ExchangeFailure::kTimedOut);
    const auto fed = feed_parser(state);
    if (!fed) return std::unexpected(fed.error());
    auto& parser = *state.parser;
    if (parser.is_header_done()) {
      const unsigned status = parser.get().result_int();
      // "101 Switching Protocols" ends the exchange like a final head: nothing asked for it.
      if (status >= 100 && status < 200 && status != 101) {
        start_head(state);
        continue;
      }
      ReplyHead head{.status = static_cast<std::uint16_t>(status)};
      if (const auto location = parser.get().find(http::field::location);
          location != parser.get().end()) {
        head.location = std::string(location->value());
      }
      return head;
    }
    if (!*fed) return std::nullopt;
  }
}

std::expected<ReplyHead, ExchangeFailure> read_final_head(HttpConnectionState& state,
                                                          const Deadline& deadline) {
  for (;;) {
    const auto head = parse_buffered_heads(state, deadline);
    if (!head) return std::unexpected(head.error());
    if (*head) return **head;
    const auto received = receive_into_buffer(state, deadline);
    if (!received) return std::unexpected(received.error());
    // The end of the stream before a whole head: no reply.
    if (*received == 0) return std::unexpected(ExchangeFailure::kFailed);
  }
}

// Writes head and body with as few system calls as the socket allows, usually one. While the
// socket has no space it also watches for a reply: a server that answers early (a body too
// large, credentials missing) and reads no further would otherwise leave the client blocked
// in its write. Returns that final head when it came before the body was sent.
std::expected<std::optional<ReplyHead>, ExchangeFailure> send_watching_for_reply(
    HttpConnectionState& state, std::string_view head, std::string_view body,
    const Deadline& deadline) {
  std::array<iovec, 2> parts = {iovec{const_cast<char*>(head.data()), head.size()},
                                iovec{const_cast<char*>(body.data()), body.size()}};
  std::size_t first = 0;
  bool peer_sends = true;
  while (first < parts.size()) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    if (has_passed(deadline)) return std::unexpected(ExchangeFailure::kTimedOut);
    msghdr message{};
    message.msg_iov = parts.data() + first;
    message.msg_iovlen = parts.size() - first;
    const ssize_t n = ::sendmsg(state.socket.get(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ETIMEDOUT) return std::unexpected(ExchangeFailure::kTimedOut);
      if (errno != EAGAIN) {
        // Refused or reset: a server that answered before it closed has still answered.
        auto reply = read_final_head(state, deadline);
        if (!reply) return std::unexpected(reply.error());
        return *reply;
      }
      pollfd entries[2] = {{.fd = state.socket.get(),
                            .events = static_cast<short>(POLLOUT | (peer_sends ? POLLIN : 0)),
                            .revents = 0},
                           {.fd = state.cancel_fd, .events = POLLIN, .revents = 0}};
      pollfd& entry = entries[0];
      const int ready =
          ::poll(entries, state.cancel_fd >= 0 ? 2 : 1, poll_milliseconds_left(deadline));
      if (ready < 0 && errno != EINTR) return std::unexpected(ExchangeFailure::kFailed);
      if (entries[1].revents != 0) return std::unexpected(ExchangeFailure::kFailed);
      if (ready > 0 && peer_sends && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const auto received = receive_into_buffer(state, deadline);
        if (!received) return std::unexpected(received.error());
        if (*received == 0) peer_sends = false;
        auto reply = parse_buffered_heads(state, deadline);
        if (!reply) return std::unexpected(reply.error());
        if (*reply) return *reply;
      }
      continue;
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
  return std::nullopt;
}

// Feeds the parser until the message is done, reading more as it asks for it. At the end of
// the stream the parser decides whether the message is complete.
std::expected<void, ExchangeFailure> parse_to_end(HttpConnectionState& state,
                                                  const Deadline& deadline) {
  auto& parser = *state.parser;
  while (!parser.is_done()) {
    if (has_passed(deadline)) return std::unexpected(ExchangeFailure::kTimedOut);
    const auto fed = feed_parser(state);
    if (!fed) return std::unexpected(fed.error());
    if (*fed) continue;
    const auto received = receive_into_buffer(state, deadline);
    if (!received) return std::unexpected(received.error());
    if (*received == 0) {
      error_code error;
      parser.put_eof(error);
      if (error || !parser.is_done()) return std::unexpected(ExchangeFailure::kFailed);
    }
  }
  return {};
}

void close_connection(HttpConnectionState& state) {
  state.socket = OwnedDescriptor();
  state.parser.reset();
  state.buffer.clear();
}

// The announced length is only what the server claims. Up to this size a body is taken in one
// allocation of exactly its length; past it the string grows with what has arrived, so that a
// reply claiming more than the memory holds fails once its bytes do not fit, not before the
// first of them comes (a failed allocation of the claimed size cannot even be survived in the
// sanitizer build, which aborts instead of throwing).
constexpr std::uint64_t ONE_ALLOCATION_BODY_BYTES = std::uint64_t{256} << 20;

// Fills the `size` bytes at `data` from `filled` on with what arrives, taking all that has come
// each time, until at least `target` bytes are in place or the body cannot be read further;
// `failure` tells why it stopped short.
std::size_t receive_body_until(HttpConnectionState& state, char* data, std::size_t size,
                               std::size_t filled, std::size_t target, const Deadline& deadline,
                               std::optional<ExchangeFailure>& failure) {
  while (filled < target && !failure) {
    auto received =
        receive_some(state.socket.get(), data + filled, size - filled, deadline, state.cancel_fd);
    if (!received || *received == 0) {
      failure = received ? ExchangeFailure::kFailed : received.error();
      break;
    }
    filled += *received;
  }
  return filled;
}

// Moves what the parser's buffer holds of the body to `data` from `filled` on.
std::size_t take_buffered_body(HttpConnectionState& state, char* data, std::size_t filled,
                               std::size_t size) {
  const auto buffered = state.buffer.data();
  const std::size_t taken = std::min(size - filled, buffered.size());
  std::memcpy(data + filled, buffered.data(), taken);
  state.buffer.consume(taken);
  return filled + taken;
}

// A body framed by its content-length goes from the socket straight into its string, without
// passing through the parser's buffer or being zero-filled first. Only a body taken in one
// allocation keeps its place to the end, so only such a body is shown to `read_body`.
std::expected<TextBuffer, ExchangeFailure> read_sized_body(HttpConnectionState& state,
                                                           std::uint64_t length,
                                                           const Deadline& deadline,
                                                           const HttpBodyReader& read_body) {
  TextBuffer body;
  std::optional<ExchangeFailure> failure;
  try {
    while (body.size() < length && !failure) {
      const std::size_t before = body.size();
      // The whole body when it is small enough, else as much again as has arrived.
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(
          length, before + std::max<std::uint64_t>(ONE_ALLOCATION_BODY_BYTES, before)));
      if (wanted > body.capacity()) body.reserve(wanted);
      const bool shown = read_body && before == 0 && wanted == length;
      // GCC 12 may hand the operation its grown capacity instead of the size asked for, so the
      // size asked for is the one used.
      body.resize_and_overwrite(wanted, [&](char* data, std::size_t) noexcept {
        const std::size_t size = wanted;
        std::size_t filled = take_buffered_body(state, data, before, size);
        if (shown) {
          const HttpBodyReceive receive = [&](std::size_t more) {
            const std::size_t target = filled + std::min(more, size - filled);
            filled = receive_body_until(state, data, size, filled, target, deadline, failure);
            return filled;
          };
          try {
            read_body(std::string_view(data, size), receive);
          } catch (...) {
            // The reader's own trouble; the body is read on as if it had not looked.
          }
        }
        return receive_body_until(state, data, size, filled, size, deadline, failure);
      });
    }
  } catch (const std::exception&) {
    // A body that outgrows the memory cannot be read to its end.
    return std::unexpected(ExchangeFailure::kFailed);
  }
  if (failure) return std::unexpected(*failure);
  return body;
}

}  // namespace

std::expected<ReplyHead, ExchangeFailure> send_request(HttpConnection& connection,
                                                       std::span<const SocketAddress> addresses,
                                                       std::string_view head, std::string_view body,
                                                       const Deadline& deadline) {
  if (connection.state) close_connection(*connection.state);
  auto connected = connect_to(addresses, deadline, connection.cancel_fd);
  if (!connected) return std::unexpected(connected.error());
  return send_request_on(connection, OwnedDescriptor(*connected), head, body, deadline);
}

std::expected<ReplyHead, ExchangeFailure> send_request_on(HttpConnection& connection,
                                                          OwnedDescriptor socket,
                                                          std::string_view head,
                                                          std::string_view body,
                                                          const Deadline& deadline) {
  if (!connection.state) connection.state = std::make_unique<HttpConnectionState>();
  HttpConnectionState& state = *connection.state;
  close_connection(state);
  state.cancel_fd = connection.cancel_fd;
  state.socket = std::move(socket);
  start_head(state);

  auto early = send_watching_for_reply(state, head, body, deadline);
  if (!early) return std::unexpected(early.error());
  if (*early) return **early;
  return read_final_head(state, deadline);
}

std::expected<TextBuffer, ExchangeFailure> read_reply_body(HttpConnection& connection,
                                                           const Deadline& deadline,
                                                           const HttpBodyReader& read_body) {
  if (!connection.state || connection.state->socket.get() < 0 || !connection.state->parser) {
    return std::unexpected(ExchangeFailure::kFailed);
  }
  HttpConnectionState& state = *connection.state;
  auto& parser = *state.parser;
  std::expected<TextBuffer, ExchangeFailure> body;
  if (!parser.is_done() && !parser.chunked() && parser.content_length()) {
    body = read_sized_body(state, *parser.content_length(), deadline, read_body);
  } else {
    parser.eager(true);
    auto read = parse_to_end(state, deadline);
    if (read) {
      body = std::move(parser.release().body());
    } else {
      body = std::unexpected(read.error());
    }
  }
  if (!body) close_connection(state);
  return body;
}

}  // namespace velquoran
