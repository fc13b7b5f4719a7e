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
// server has answered without waiting for the rest. Once the request is out, the wait for the
// reply gets the head parser ready, then gives what is left of it to `waiting`, when given
// (waiting_work.h).
std::expected<ReplyHead, ExchangeFailure> send_request(HttpConnection& connection,
                                                       std::span<const SocketAddress> addresses,
                                                       std::string_view head, std::string_view body,
                                                       const Deadline& deadline,
                                                       const WaitingWork* waiting = nullptr);

// Parses a made-up reply head, keeping nothing, so that the parser's code and the table it
// builds on its first use are ready for a real one.
void warm_reply_head_parser();

// The whole body of the reply whose head `send_request` returned, framed by its
// content-length, chunked coding or the end of the connection. No size limit. `watch`, when
// given, sees a body framed by its content-length arrive. The connection stays open, for
// take_socket, when the body was read; it is closed when it could not be.
std::expected<LargeString, ExchangeFailure> read_reply_body(HttpConnection& connection,
                                                            const Deadline& deadline,
                                                            const HttpBodyWatch* watch = nullptr);

// The socket of the connection, handed over; the connection is left without one.
OwnedDescriptor take_socket(HttpConnection& connection);

}  // namespace velquoran
