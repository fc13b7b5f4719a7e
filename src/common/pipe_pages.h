#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/shared_state.h"

namespace velquoran {

// Output of many megabytes into a pipe, built in fresh pages that are handed to the pipe as
// they are (vmsplice) instead of being copied into pages the system allocates for the pipe:
// for such output that copy and those pages are a good part of the cost of writing.
//
// The contract that keeps this safe: a byte is given to the pipe only once its writer is done with
// it, and nothing writes it again, so that the reader sees each byte as it was written, however
// late it reads and wherever it passes the pages on. Memory is therefore never given out twice.
//
// Memory is taken by up to two writing threads, one cursor each, a block at a time (the
// BlockArena contract of text_sink.h): take_pipe_memory gives memory for the cursor's next block
// right after its last, commit_pipe_memory tells how much of it the block holds, and the block
// is then given to the pipe whole by write_stdout(pages, block), in any order with the other
// cursor's. Pages are given back once all the blocks in them are given to the pipe; the pipe keeps
// those it holds until they are read.
struct PipePages {
  PipePages() = default;
  PipePages(const PipePages&) = delete;
  PipePages& operator=(const PipePages&) = delete;
  ~PipePages();

  struct Region {
    char* base = nullptr;
    std::size_t held = 0;  // bytes committed in it and not yet given to the pipe
    bool closed = false;   // no cursor takes memory in it any more
  };
  struct Cursor {
    char* next = nullptr;   // where its next block starts
    char* end = nullptr;    // of its region
    char* taken = nullptr;  // the block not yet committed
  };

  bool on = false;  // standard output is a pipe and memory is given
  SharedState<std::vector<Region>> regions;
  std::array<Cursor, 2> cursors;  // each used by its own thread only
};

// Turns `pages` on, for large output into a pipe (prepare_stdout_for tells): for less, the fresh
// pages would cost more than the copies they spare.
void hand_pages_to_stdout(PipePages& pages);

// Memory of `bytes` for the next block of `cursor`, never handed out before; nothing when
// `pages` is off, `bytes` exceeds a region, or the system has no memory to spare.
char* take_pipe_memory(PipePages& pages, unsigned cursor, std::size_t bytes);

// The block last taken through `cursor` holds its first `used` bytes (none: it will not be
// given to the pipe).
void commit_pipe_memory(PipePages& pages, unsigned cursor, std::size_t used);

// Writes `text` to standard output as write_stdout(text) does, with the same messages: a
// committed block of `pages` is handed to the pipe as it lies, anything else is written.
std::expected<void, std::string> write_stdout(PipePages& pages, std::string_view text);

}  // namespace velquoran
