#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/text_buffer.h"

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
  TextBuffer body;  // the bytes as they came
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

// Waits until at least `wanted` more bytes of the body are in place (fewer when the body ends
// sooner, or cannot be read further; none: no wait) and returns how many of it are.
using HttpBodyReceive = std::function<std::size_t(std::size_t wanted)>;

// Reads a reply body framed by its length while it arrives: called once, on the thread of
// http_post, with the place that will hold the whole body, and `receive`. It may look at the
// bytes `receive` has counted, and nothing else of the place. It should not throw; what it
// throws is dropped. When http_post returns the reply, its body lies in that very place; the
// reader is not called for the body of a redirection, nor for one of another framing.
using HttpBodyReader = std::function<void(std::string_view place, const HttpBodyReceive& receive)>;

// A header value may hold a tab and any byte from 0x20 up, except DEL: no line break can end
// the header early.
bool is_valid_header_value(std::string_view value);

// POSTs `body` to `url` with `headers` in the order given, then "content-length" and "host".
// A redirection by 301, 302 or 303 turns the request into a GET without body or content
// headers; "authorization" is dropped once the chain leaves the first URL's host and port.
// The time limit (whole seconds, 0 for none) covers everything up to the final reply head,
// redirections included; the body gets an allowance of its own. A header value that is not
// valid is a kBuilder failure. `read_body`, when given, reads the final reply's body as it
// arrives. A readable `cancel_fd` (when not -1) fails whatever wait the exchange is in, as kSend
// or kBody, and closes its connection.
std::expected<HttpReply, HttpFailure> http_post(std::string_view url,
                                                std::span<const HttpHeader> headers,
                                                std::string_view body, std::uint64_t timeout_secs,
                                                const HttpBodyReader& read_body = {},
                                                int cancel_fd = -1);

}  // namespace velquoran
