/*
 * Turns bytes from a socket or from memory into one parsed HTTP request, and builds reply text.
 * Everything goes through an HttpRequestFramer, which wraps a Beast parser: take() feeds it,
 * done() tells when to stop feeding, and request() then moves the message out. When the stream
 * ends early, at_end() names the reason instead. read_http_request loops over recv until the
 * framer is done, while read_http_head finds the blank line itself and hands the framer just the
 * head. Parser errors are folded into HttpRequestFailure, which status_for maps to a reply status.
 */
#include "loopback/http_request.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <limits>
#include <vector>

#include "common/ascii.h"

namespace velquoran {

namespace {

namespace http = boost::beast::http;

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
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // Keeps the status line well formed for a code not listed: 418 gives "HTTP/1.1 418 Status".
    default:
      return "Status";
  }
}

}  // namespace

// Bytes go to Beast's parser straight from the caller's buffer; only what it leaves waits in
// `pending`, so a large body is copied once, into the request.
struct HttpRequestFramer::Impl {
  explicit Impl(const HttpRequestLimits& limits) {
    // Beast takes the header limit as 32 bits, so a larger head_bytes is clamped rather than
    // wrapped round to a small limit.
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.head_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(limits.body_bytes);
    // Lets one put() go on from the head into the body; otherwise the parser stops after each
    // element of the message.
    parser.eager(true);
  }

  // Loops because one put() may consume just part of the view. Bytes that follow a complete
  // request are not kept.
  std::optional<HttpRequestFailure> feed(std::string_view bytes) {
    while (!bytes.empty() && !parser.is_done()) {
      boost::system::error_code error;
      const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
      bytes.remove_prefix(used);
      // Not a failure: the parser needs a longer run of bytes than it was given, so the rest waits
      // in `pending`.
      if (error == http::error::need_more) break;
      if (error) return failure_of(error);
      // Without progress another put() would see the same bytes again and the loop would never
      // end.
      if (used == 0) break;
    }
    if (!parser.is_done()) pending.append(bytes);
    return std::nullopt;
  }

  // Anything that is not a size limit counts as malformed, so at_end() must set partial_message
  // aside before calling this.
  static HttpRequestFailure failure_of(const boost::system::error_code& error) {
    if (error == http::error::body_limit || error == http::error::buffer_overflow) {
      return HttpRequestFailure::kBodyTooLarge;
    }
    if (error == http::error::header_limit) return HttpRequestFailure::kHeadTooLarge;
    return HttpRequestFailure::kMalformed;
  }

  http::request_parser<http::string_body> parser;
  // Unconsumed bytes, which must go to the parser ahead of the next ones.
  std::string pending;
};

HttpRequestFramer::HttpRequestFramer(const HttpRequestLimits& limits)
    : impl_(std::make_unique<Impl>(limits)) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Impl. A
// moved-from framer has no Impl, so it may only be destroyed or assigned to.
HttpRequestFramer::~HttpRequestFramer() = default;
HttpRequestFramer::HttpRequestFramer(HttpRequestFramer&&) noexcept = default;
HttpRequestFramer& HttpRequestFramer::operator=(HttpRequestFramer&&) noexcept = default;

std::optional<HttpRequestFailure> HttpRequestFramer::take(std::string_view bytes) {
  if (!impl_->pending.empty()) {
    impl_->pending.append(bytes);
    // feed() reads through a view and may append to `pending`, so the joined bytes are moved to a
    // string of their own first.
    const std::string waiting = std::move(impl_->pending);
    impl_->pending.clear();
    return impl_->feed(waiting);
  }
  return impl_->feed(bytes);
}

bool HttpRequestFramer::done() const {
  return impl_->parser.is_done();
}

std::uint64_t HttpRequestFramer::body_bytes_held() const {
  if (!impl_->parser.is_header_done()) return impl_->pending.size();
  const std::uint64_t body = impl_->parser.get().body().size() + impl_->pending.size();
  // With content-length 1000 and 200 bytes here, this gives 1000. A chunked body announces no
  // total, so what is held counts.
  return std::max<std::uint64_t>(body, impl_->parser.content_length().value_or(0));
}

// For a request that is not done(). The parser is told of the end so that it can tell a message
// cut short from one it rejects.
HttpRequestFailure HttpRequestFramer::at_end(bool anything_came) {
  if (!anything_came) return HttpRequestFailure::kNothingSent;
  boost::system::error_code error;
  impl_->parser.put_eof(error);
  return error && error != http::error::partial_message ? Impl::failure_of(error)
                                                        : HttpRequestFailure::kIncomplete;
}

// Moves the message out of the parser, so call it once. read_http_head calls it before done(),
// when a body may be announced but none was fed. Repeated header fields stay separate entries.
HttpRequest HttpRequestFramer::request() {
  http::request<http::string_body> message = impl_->parser.release();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.push_back(
        {ascii_lowercase(field.name_string()), std::string(trim_blanks(field.value()))});
  }
  request.body = std::move(message.body());
  return request;
}

// Compares exactly, so `name` must already be lower case. The pointer refers into `headers` and
// lasts until that vector changes or goes.
const std::string* HttpRequest::header(std::string_view name) const {
  const auto at = std::ranges::find(headers, name, &RequestHeader::name);
  return at == headers.end() ? nullptr : &at->value;
}

std::optional<int> status_for(HttpRequestFailure failure) {
  switch (failure) {
    case HttpRequestFailure::kMalformed:
      return 400;
    case HttpRequestFailure::kBodyTooLarge:
      return 413;
    case HttpRequestFailure::kHeadTooLarge:
      return 431;
    default:
      return std::nullopt;
  }
}

// `fd` must be non-blocking: the deadline and the stop signal are watched in the wait after
// EAGAIN, not in recv.
HttpRequestRead read_http_request(int fd, const HttpRequestLimits& limits, bool keep_raw,
                                  const Deadline& deadline, const StopSignal& stop) {
  HttpRequestRead read;
  HttpRequestFramer framer(limits);
  bool anything_came = false;
  std::vector<char> buffer(std::size_t{64} << 10);
  char* chunk = buffer.data();
  for (;;) {
    // Checked before each recv, so that a complete request is returned without waiting for bytes
    // the client has no reason to send.
    if (framer.done()) {
      read.request = framer.request();
      return read;
    }
    const ssize_t n = ::recv(fd, chunk, buffer.size(), 0);
    if (n > 0) {
      const std::string_view bytes(chunk, static_cast<std::size_t>(n));
      anything_came = true;
      // Stored before parsing, so `raw` also holds the bytes that made the request fail.
      if (keep_raw) read.raw.append(bytes);
      if (const auto failure = framer.take(bytes)) {
        read.request = std::unexpected(*failure);
        return read;
      }
      continue;
    }
    if (n == 0) {
      read.request = std::unexpected(framer.at_end(anything_came));
      return read;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      read.request = std::unexpected(framer.at_end(anything_came));
      return read;
    }
    switch (wait_ready_or_stop(fd, POLLIN, deadline, stop)) {
      case Readiness::kReady:
        // Leaves the switch, not the loop; the next round calls recv again.
        break;
      case Readiness::kTimedOut:
        read.request = std::unexpected(HttpRequestFailure::kTimedOut);
        return read;
      case Readiness::kStopped:
        read.request = std::unexpected(HttpRequestFailure::kStopped);
        return read;
      case Readiness::kFailed:
        read.request = std::unexpected(framer.at_end(anything_came));
        return read;
    }
  }
}

HttpRequestRead read_http_head(int fd, const HttpRequestLimits& limits, const Deadline& deadline,
                               const StopSignal& stop) {
  HttpRequestRead read;
  char chunk[16384];
  for (;;) {
    // Searched before the size check, so a head that has fully arrived is judged by the framer's
    // own limit.
    const std::size_t end = read.raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      HttpRequestFramer framer(limits);
      if (const auto failure = framer.take(read.raw)) {
        read.request = std::unexpected(*failure);
      } else {
        read.request = framer.request();
      }
      return read;
    }
    if (read.raw.size() > limits.head_bytes) {
      read.request = std::unexpected(HttpRequestFailure::kHeadTooLarge);
      return read;
    }
    // A look first, then only the bytes up to the end of the head are taken off the socket.
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_PEEK);
    if (n > 0) {
      // The blank line may straddle two reads, so the search covers what was already taken plus
      // what was peeked.
      const std::string seen = read.raw + std::string(chunk, static_cast<std::size_t>(n));
      const std::size_t head_end = seen.find("\r\n\r\n");
      // If `raw` holds the 16 bytes "GET / HTTP/1.1\r\n" and "\r\nBODY" is peeked, the match is at
      // 14 and 14 + 4 - 16 = 2 bytes are taken, leaving "BODY" on the socket. The result is at
      // least 1, because `raw` alone holds no blank line.
      const std::size_t take = head_end == std::string::npos ? static_cast<std::size_t>(n)
                                                             : head_end + 4 - read.raw.size();
      if (::recv(fd, chunk, take, 0) != static_cast<ssize_t>(take)) {
        read.request = std::unexpected(HttpRequestFailure::kIncomplete);
        return read;
      }
      read.raw.append(chunk, take);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // n == 0 is tested first because recv does not set errno at the end of the stream.
    if (n == 0 || errno != EAGAIN) {
      read.request = std::unexpected(read.raw.empty() ? HttpRequestFailure::kNothingSent
                                                      : HttpRequestFailure::kIncomplete);
      return read;
    }
    const Readiness ready = wait_ready_or_stop(fd, POLLIN, deadline, stop);
    if (ready != Readiness::kReady) {
      read.request = std::unexpected(ready == Readiness::kStopped ? HttpRequestFailure::kStopped
                                                                  : HttpRequestFailure::kTimedOut);
      return read;
    }
  }
}

std::expected<HttpRequest, HttpRequestFailure> parse_http_request(std::string_view bytes,
                                                                  const HttpRequestLimits& limits) {
  HttpRequestFramer framer(limits);
  if (const auto failure = framer.take(bytes)) return std::unexpected(*failure);
  if (framer.done()) return framer.request();
  // Empty input gives kNothingSent rather than kIncomplete.
  return std::unexpected(framer.at_end(!bytes.empty()));
}

std::string request_target_path(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    target.remove_prefix(target.find("//") + 2);
    const std::size_t slash = target.find('/');
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find_first_of("?#")));
}

// The lines must come without their line ending, which is added here.
std::string http_head(int status, const std::vector<std::string>& header_lines) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const std::string& line : header_lines) head += line + "\r\n";
  return head + "\r\n";
}

// Adds content-length from the body's size in bytes, so callers leave that header out. Passing
// `header_lines` replaces the default content-type line.
std::string http_reply(int status, std::string_view body, std::vector<std::string> header_lines) {
  header_lines.push_back("content-length: " + std::to_string(body.size()));
  return http_head(status, header_lines) + std::string(body);
}

}  // namespace velquoran
