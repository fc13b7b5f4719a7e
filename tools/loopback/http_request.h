#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/deadline.h"
#include "loopback/loopback_socket.h"

namespace velquoran {

// One HTTP/1.1 request off a connection: the head and the body framed by content-length or
// chunked encoding, with limits that hold however much the client announces or sends.

struct HttpRequestLimits {
  std::size_t head_bytes = std::size_t{64} << 10;
  std::uint64_t body_bytes = std::uint64_t{64} << 20;
};

struct RequestHeader {
  std::string name;  // lower case
  std::string value;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  std::vector<RequestHeader> headers;
  std::string body;  // without the chunked framing

  // The first header of that name (lower case), if any.
  const std::string* header(std::string_view name) const;
};

enum class HttpRequestFailure {
  kNothingSent,   // the client closed without a byte
  kIncomplete,    // the client closed mid-request
  kTimedOut,      // the deadline passed first
  kStopped,       // the server was asked to stop first
  kMalformed,     // not HTTP/1.x
  kHeadTooLarge,  // over HttpRequestLimits::head_bytes
  kBodyTooLarge,  // announced or sent over HttpRequestLimits::body_bytes
};

// The reply status for a request that could not be read, when one is owed at all: 400, 413
// or 431; none for the failures after which nobody is left to answer.
std::optional<int> status_for(HttpRequestFailure failure);

// Frames one request from bytes handed over as they arrive, for a caller that reads the
// socket itself (an event loop, say).
class HttpRequestFramer {
 public:
  explicit HttpRequestFramer(const HttpRequestLimits& limits = {});
  ~HttpRequestFramer();
  HttpRequestFramer(HttpRequestFramer&&) noexcept;
  HttpRequestFramer& operator=(HttpRequestFramer&&) noexcept;

  // Takes the next bytes; a failure once the request cannot be read, nothing while more is
  // needed or once it is complete (done()).
  std::optional<HttpRequestFailure> take(std::string_view bytes);
  bool done() const;
  // The bytes of body the request holds or has announced so far: what finishing it costs.
  std::uint64_t body_bytes_held() const;
  // The end of the stream: why the request is not complete.
  HttpRequestFailure at_end(bool anything_came);
  // Once done(): the request, taken out of the framer.
  HttpRequest request();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpRequestRead {
  std::expected<HttpRequest, HttpRequestFailure> request;
  std::string raw;  // every byte read, when asked for
};

// Reads until one request is complete, keeping the bytes as they came when `keep_raw`.
HttpRequestRead read_http_request(int fd, const HttpRequestLimits& limits, bool keep_raw,
                                  const Deadline& deadline, const StopSignal& stop);

// Reads the request head only (raw: its bytes), leaving whatever follows it unread on the
// connection; the request has an empty body.
HttpRequestRead read_http_head(int fd, const HttpRequestLimits& limits, const Deadline& deadline,
                               const StopSignal& stop);

// The same framing over bytes already in memory; kIncomplete when they end early.
std::expected<HttpRequest, HttpRequestFailure> parse_http_request(
    std::string_view bytes, const HttpRequestLimits& limits = {});

// "/a/b?x=1" -> "/a/b"; an absolute-form target ("http://host:port/a/b") loses its authority.
std::string request_target_path(std::string_view target);

// "HTTP/1.1 <status> <reason>\r\n", the header lines, "\r\n".
std::string http_head(int status, const std::vector<std::string>& header_lines = {});

// A whole reply framed by content-length.
std::string http_reply(int status, std::string_view body,
                       std::vector<std::string> header_lines = {"content-type: application/json"});

}  // namespace velquoran
