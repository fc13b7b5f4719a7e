#pragma once

#include <cstdint>
#include <string>

#include "common/run_outcome.h"
#include "common/text_buffer.h"
#include "json/json.h"

namespace velquoran {

struct LocalApiReply {
  std::uint16_t status = 0;
  TextBuffer body;  // decoded as UTF-8, invalid sequences replaced by U+FFFD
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
