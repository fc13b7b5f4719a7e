#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/deadline.h"
#include "common/large_buffer.h"
#include "http/url.h"

namespace velquoran {

// The blocking HTTP/1.1 transport of one Local API call: one connection per request, a
// caller-made request head, a reply read to its end.

enum class TransportFailure {
  kTimedOut,  // the deadline passed, or the system reported a timed-out connection attempt
  kFailed,    // anything else: no such host, refused, reset, closed early, not HTTP
};

struct ReplyHead {
  std::uint16_t status = 0;
  std::optional<std::string> location;
};

struct HttpClientState;

// Owns the I/O context and the connection of the exchange in progress; releasing it closes
// everything.
struct HttpClient {
  std::unique_ptr<HttpClientState> state;

  HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();
};

// Fails only when the system refuses the resources (the error is a short reason).
std::expected<HttpClient, std::string> create_http_client();

// Connects to `host`:`port` (closing the previous exchange's connection), writes `head` then
// `body`, and waits for the final reply head, skipping interim 1xx heads.
std::expected<ReplyHead, TransportFailure> send_request(HttpClient& client, const UrlHost& host,
                                                        std::uint16_t port, std::string_view head,
                                                        std::string_view body,
                                                        const Deadline& deadline);

// The whole body of the reply whose head `send_request` returned last, framed by its
// Content-Length, chunked coding or the end of the connection. No size limit.
std::expected<LargeString, TransportFailure> read_reply_body(HttpClient& client,
                                                             const Deadline& deadline);

}  // namespace velquoran
