#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/text_sink.h"
#include "json/json.h"

namespace velquoran {

struct PrintedJsonReply {
  // False when the text is not JSON: then nothing was printed.
  bool was_json = false;
  // The text's value with only the asked-for top-level members kept, as parse_json reads them:
  // an object when the value is one, else null.
  JsonValue top_level;
};

// What reading a reply's text while its bytes arrived found, for printing it.
struct JsonReplyReading;
struct DropJsonReplyReading {
  void operator()(JsonReplyReading* reading) const noexcept;
};
using JsonReplyReadingHandle = std::unique_ptr<JsonReplyReading, DropJsonReplyReading>;

// Waits until at least `wanted` more bytes of a text are in place (fewer when it ends sooner,
// or nothing more will come) and returns how many of it are.
using ReceiveText = std::function<std::size_t(std::size_t wanted)>;

// Starts reading the text that is arriving into `place` for printing, and takes its bytes as
// `receive` brings them, so that receiving and reading overlap; the reading goes on, on threads
// of its own, until it is printed or dropped. Returns once every byte has come; nothing when
// not all of them came (the reading is then over) or no reading could be started.
JsonReplyReadingHandle read_json_reply_as_it_arrives(std::string_view place,
                                                     const ReceiveText& receive);

// Prints what to_pretty_json writes for parse_json(text), then `ending`, in blocks handed to
// `sink`, without building the value: a reply of many megabytes costs little more memory than
// its text. A `reading` of this very text, once all of it arrived, spares reading it again; it
// is used up. The chunks of long lists are built in the sink's arena when it has one. Returns
// the first failure of `sink`.
std::expected<PrintedJsonReply, std::string> print_pretty_json_reply(
    std::string_view text, std::string_view ending,
    std::span<const std::string_view> top_level_keys, const TextSink& sink,
    JsonReplyReading* reading = nullptr);

}  // namespace velquoran
