#pragma once

// Reading a reply's text for printing while its bytes still arrive, on two threads of its own
// (the second reads the latter part), so that receiving the text and reading it overlap;
// print_pretty_json_reply, given the reading, then only writes. What is printed is the same
// either way. Starting the threads costs some 0.1 ms, so it pays only for large texts.

#include <cstddef>
#include <memory>

namespace velquoran {

struct JsonReadAhead;

// Tells the reading that no more bytes will come, and waits for its thread.
struct EndJsonReadAhead {
  void operator()(JsonReadAhead* reading) const;
};
using JsonReadAheadHandle = std::unique_ptr<JsonReadAhead, EndJsonReadAhead>;

// Starts reading the `size` bytes at `text`, none of which has arrived yet. They must stay where
// they are while the handle lives, and each must be in place before report_json_arrival counts
// it. Nothing when no thread can be started: the text is then read when it is printed.
JsonReadAheadHandle start_json_read_ahead(const char* text, std::size_t size);

// The first `arrived` bytes of the text are in place; the count never goes back. Counts that
// come after the end are ignored.
void report_json_arrival(JsonReadAhead& reading, std::size_t arrived);

// No more bytes will come: those that have not arrived are missing.
void end_json_arrival(JsonReadAhead& reading);

}  // namespace velquoran
