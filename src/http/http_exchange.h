#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/deadline.h"
#include "common/owned_descriptor.h"
#include "http/http_client.h"
#include "http/name_lookup.h"

namespace velquoran {

// One HTTP/1.1 request on a connection of its own: a caller-made request head and body out, a
// reply read to its end. Every wait and every parsing loop looks at the deadline, and nothing
// but the reply body may grow without bound.

enum class ExchangeFailure {
  kTimedOut,  // the deadline passed, or the system reported a timed-out connection attempt
  kFailed,    // anything else: refused, reset, closed early, not HTTP, too large a head
};

struct ReplyHead {
  std::uint16_t status = 0;
  std::optional<std::string> location;
};

struct HttpConnectionState;

// The connection of an exchange in progress; releasing it closes the connection.
struct HttpConnection {
  std::unique_ptr<HttpConnectionState> state;
  // Readable when the exchange is to be abandoned: every wait then fails. -1 for none.
  int cancel_fd = -1;

  HttpConnection();
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) noexcept;
  ~HttpConnection();
};

// Connects to the first of `addresses` that accepts (closing the previous exchange's
// connection), sends `head` then `body`, and returns the final reply head, interim 1xx heads
// skipped. A final head that arrives while the body is still going out ends the sending: the
// server has answered without waiting for the rest.
std::expected<ReplyHead, ExchangeFailure> send_request(HttpConnection& connection,
                                                       std::span<const SocketAddress> addresses,
                                                       std::string_view head, std::string_view body,
                                                       const Deadline& deadline);

// send_request over `socket`, a connected non-blocking stream socket, which the connection
// takes.
std::expected<ReplyHead, ExchangeFailure> send_request_on(HttpConnection& connection,
                                                          OwnedDescriptor socket,
                                                          std::string_view head,
                                                          std::string_view body,
                                                          const Deadline& deadline);

// The whole body of the reply whose head `send_request` returned, framed by its
// content-length, chunked coding or the end of the connection. No size limit. `read_body`,
// when given, reads a body framed by its content-length as it arrives (see HttpBodyReader).
// The connection is closed when the body could not be read.
std::expected<TextBuffer, ExchangeFailure> read_reply_body(HttpConnection& connection,
                                                           const Deadline& deadline,
                                                           const HttpBodyReader& read_body = {});

}  // namespace velquoran
