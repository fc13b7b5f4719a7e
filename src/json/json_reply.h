#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/json_read_ahead.h"

namespace velquoran {

// Takes each block of printed text in order; the first failure ends the printing.
using JsonBlockSink = std::function<std::expected<void, std::string>(std::string_view)>;

// Room in which the printer builds the chunks of a long list, given by the sink when it can hand
// such memory on as it lies instead of copying it. Each of the printer's two writing threads
// takes room in a `lane` of its own, one chunk at a time: `take` gives room of `bytes` (nothing
// when there is none, and the chunk is then built as usual), `settle` tells how many bytes the
// chunk holds, and the chunk goes to the sink whole and in order. Once taken, the printer never
// writes room that belongs to an earlier chunk of the lane.
struct JsonChunkRoom {
  char* (*take)(void* context, unsigned lane, std::size_t bytes);
  void (*settle)(void* context, unsigned lane, std::size_t used);
  void* context;
};

struct PrintedJsonReply {
  // False when the text is not JSON: then nothing was printed.
  bool was_json = false;
  // The text's value with only the asked-for top-level members kept, as parse_json reads them:
  // an object when the value is one, else null.
  JsonValue top_level;
};

// Prints what to_pretty_json writes for parse_json(text), then `ending`, in blocks handed to
// `sink`, without building the value: a reply of many megabytes costs little more memory than
// its text. A `read_ahead` of this very text (json_read_ahead.h) spares reading it again; it
// is ended. `room`, when given, is where the chunks of long lists are built. Returns the first
// failure of `sink`.
std::expected<PrintedJsonReply, std::string> print_pretty_json_reply(
    std::string_view text, std::string_view ending,
    std::span<const std::string_view> top_level_keys, const JsonBlockSink& sink,
    JsonReadAhead* read_ahead = nullptr, const JsonChunkRoom* room = nullptr);

// Prints small replies that hold every kind of value, keeping nothing, so that the printer's
// code and the memory it first touches are ready before a real reply comes: for a caller that
// waits for one anyway. It goes from one reply to the next only while `go_on` holds, and it
// changes nothing that a later printing sees.
void warm_json_reply_printing(const std::function<bool()>& go_on);

}  // namespace velquoran
