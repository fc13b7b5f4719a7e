#pragma once

#include <cstdint>
#include <string>

#include "common/large_buffer.h"
#include "common/owned_descriptor.h"
#include "common/run_outcome.h"
#include "json/json.h"
#include "json/json_read_ahead.h"

namespace velquoran {

struct LocalApiReply {
  // The reply's connection: closed when the reply is dropped, once it has been printed (see
  // HttpReply).
  OwnedDescriptor connection;
  std::uint16_t status = 0;
  LargeString body;  // decoded as UTF-8, invalid sequences replaced by U+FFFD
  // The body read for printing while it arrived, when it was large enough to be worth it.
  // Declared after the body, so that its threads, which read the body, end before it goes.
  JsonReadAheadHandle read_ahead;
};

// 0 when the reply reports success, else 1.
int reply_exit_status(const JsonValue& reply, std::uint16_t http_status);

// The text printed for a reply (pretty JSON, or the body verbatim) with its line feed,
// and the exit status.
struct RenderedReply {
  std::string text;
  int exit_status;
};
RenderedReply format_reply(const LocalApiReply& reply);

// Prints the reply on standard output and returns the run's outcome. `coloured` paints a JSON
// reply for a terminal (to_coloured_pretty_json); any other text is printed as it came.
RunOutcome render_reply(const LocalApiReply& reply, bool coloured = false);

}  // namespace velquoran
