#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velquoran {

// Output of many megabytes into a pipe, built in fresh pages that are handed to the pipe as
// they are (vmsplice) instead of being copied into pages the system allocates for the pipe:
// for such output that copy and those pages are a good part of the cost of writing.
//
// The contract that keeps this safe: a byte is handed on only once its writer is done with it,
// and nothing writes it again, so that the reader sees each byte as it was written, however
// late it reads and wherever it passes the pages on. Room is therefore never given out twice.
//
// Room is taken by up to two writing threads, one `lane` each, a chunk at a time: take_pipe_room
// gives room for the lane's next chunk right after its last, settle_pipe_room tells how much of
// it the chunk holds, and the chunk is then handed on whole by write_stdout(pages, chunk), in
// any order with the other lane's. Pages are given back once all the chunks in them are handed
// on; the pipe keeps those it holds until they are read.
struct PipePages {
  PipePages() = default;
  PipePages(const PipePages&) = delete;
  PipePages& operator=(const PipePages&) = delete;
  ~PipePages();

  struct Region {
    char* base = nullptr;
    std::size_t held = 0;  // bytes settled in it and not yet handed on
    bool closed = false;   // no lane takes room in it any more
  };
  struct Lane {
    char* next = nullptr;   // where its next chunk starts
    char* end = nullptr;    // of its region
    char* taken = nullptr;  // the chunk not yet settled
  };

  bool on = false;   // standard output is a pipe and room is given
  std::mutex mutex;  // guards `regions`; each lane is used by its own thread only
  std::vector<Region> regions;
  std::array<Lane, 2> lanes;
};

// Turns `pages` on, for large output into a pipe (prepare_stdout_for tells): for less, the fresh
// pages would cost more than the copies they spare.
void hand_pages_to_stdout(PipePages& pages);

// Room of `bytes` for the next chunk of `lane`, never handed out before; nothing when `pages`
// is off, `bytes` exceeds a region, or the system has no memory to spare.
char* take_pipe_room(PipePages& pages, unsigned lane, std::size_t bytes);

// The chunk last taken in `lane` holds its first `used` bytes (none: it will not be handed on).
void settle_pipe_room(PipePages& pages, unsigned lane, std::size_t used);

// Writes `text` to standard output as write_stdout(text) does, with the same messages: a
// settled chunk of `pages` is handed to the pipe as it lies, anything else is written.
std::expected<void, std::string> write_stdout(PipePages& pages, std::string_view text);

}  // namespace velquoran
