#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/large_buffer.h"
#include "common/owned_descriptor.h"
#include "common/waiting_work.h"

namespace velquoran {

// A blocking HTTP client for one POST: it parses the URL the way browsers do, goes through the
// proxy the environment names (never for a destination on this machine), follows redirections,
// and reads the whole reply.

struct HttpHeader {
  std::string name;  // lower case, sent as it is
  std::string value;
};

struct HttpReply {
  std::uint16_t status = 0;
  LargeString body;  // the bytes as they came
  // The reply's connection, closed when the reply is dropped: a caller that keeps the reply
  // until its work is done closes the connection last. Closing a loopback TCP connection
  // costs the process more than the close itself (measured: a call took 115 to 130 us less
  // when the connection was closed after the reply was printed than before).
  OwnedDescriptor connection;
};

enum class HttpFailureKind {
  kSetup,     // the client could not get what it needs to start (memory)
  kBuilder,   // no request can be formed: the URL or the proxy address does not parse
  kSend,      // no reply head: refused, reset, closed early, not HTTP
  kRedirect,  // a redirection that cannot be followed, or one too many
  kTimeout,   // the time limit ran out before the reply head
  kBody,      // the reply body cannot be read to its end, or its time limit ran out
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::kSend;
  std::string url;  // kSend and kRedirect: the URL in question, without user information
};

// Told of a reply body while it arrives, when the reply announces its length: `start` once,
// with the place that will hold the whole body and keeps it, then `arrived` after each receive,
// with the count of bytes in place. When the body cannot be read to its end, `give_up` comes
// last, before the place is freed: nothing may read it after that call returns. All are called
// on the thread of http_post, and none for the body of a redirection.
struct HttpBodyWatch {
  std::function<void(const char* body, std::size_t size)> start;
  std::function<void(std::size_t arrived)> arrived;
  std::function<void()> give_up;
  // Fills the wait for the first request's reply (waiting_work.h), after the client's own
  // preparation: time in which the caller may get ready what the reply will need.
  WaitingWork waiting;
};

// A header value may hold a tab and any byte from 0x20 up, except DEL: no line break can end
// the header early.
bool is_valid_header_value(std::string_view value);

// Runs the client's own steps on made-up input, keeping nothing and touching neither the
// network nor the environment, so that its code is ready before a first call: for a caller
// that waits for something else first.
void warm_http_client();

// POSTs `body` to `url` with `headers` in the order given, then "content-length" and "host".
// A redirection by 301, 302 or 303 turns the request into a GET without body or content
// headers; "authorization" is dropped once the chain leaves the first URL's host and port.
// The time limit (whole seconds, 0 for none) covers everything up to the final reply head,
// redirections included; the body gets an allowance of its own. A header value that is not
// valid is a kBuilder failure. `watch`, when given, sees the final reply's body arrive. A
// readable `cancel_fd` (when not -1) fails whatever wait the exchange is in, as kSend or
// kBody, and closes its connection.
std::expected<HttpReply, HttpFailure> http_post(std::string_view url,
                                                std::span<const HttpHeader> headers,
                                                std::string_view body, std::uint64_t timeout_secs,
                                                const HttpBodyWatch* watch = nullptr,
                                                int cancel_fd = -1);

}  // namespace velquoran
