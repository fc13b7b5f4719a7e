#include "common/pipe_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/console.h"
#include "common/large_buffer.h"

namespace velquoran {

namespace {

// Memory is taken a huge page at a time and mapped in one call: one page fault for each small
// page would cost more, on a virtual machine, than filling it.
constexpr std::size_t REGION_BYTES = std::size_t{2} << 20;
// Blocks start on a cache line, so that two cursors' writes never share one.
constexpr std::size_t BLOCK_ALIGNMENT = 64;

using Regions = std::vector<PipePages::Region>;

// The region that holds [data, data + size); nothing when none does.
PipePages::Region* region_of(Regions& regions, const char* data, std::size_t size) {
  for (PipePages::Region& region : regions) {
    if (data >= region.base && size <= REGION_BYTES &&
        static_cast<std::size_t>(data - region.base) <= REGION_BYTES - size) {
      return &region;
    }
  }
  return nullptr;
}

// Gives the region back once no cursor takes memory in it and every block in it was given to the
// pipe.
void release_if_done(Regions& regions, PipePages::Region* region) {
  if (!region->closed || region->held != 0) return;
  release_large_buffer(region->base, REGION_BYTES);
  regions.erase(regions.begin() + (region - regions.data()));
}

// A fresh region, mapped; nothing when the system has no memory or cannot map it in one call.
char* fresh_region() {
  char* region = nullptr;
  try {
    region = static_cast<char*>(allocate_large_buffer(REGION_BYTES));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
#ifdef MADV_POPULATE_WRITE
  if (::madvise(region, REGION_BYTES, MADV_POPULATE_WRITE) == 0) return region;
#endif
  release_large_buffer(region, REGION_BYTES);
  return nullptr;
}

// Hands [data, data + size) to standard output; returns how much of it the pipe took before
// it refused the rest (or was full, when it does not wait), which is then written as usual.
std::size_t hand_to_stdout(const char* data, std::size_t size) {
  iovec left{const_cast<char*>(data), size};
  while (left.iov_len > 0) {
    const ssize_t handed = ::vmsplice(STDOUT_FILENO, &left, 1, 0);
    if (handed < 0 && errno == EINTR) continue;
    if (handed <= 0) break;
    left.iov_base = static_cast<char*>(left.iov_base) + handed;
    left.iov_len -= static_cast<std::size_t>(handed);
  }
  return size - left.iov_len;
}

}  // namespace

PipePages::~PipePages() {
  // Pages already given to the pipe stay with the pipe until they are read: this gives back only
  // our hold on them.
  regions.use([](Regions& all) {
    for (const Region& region : all) release_large_buffer(region.base, REGION_BYTES);
  });
}

void hand_pages_to_stdout(PipePages& pages) {
#ifdef MADV_POPULATE_WRITE
  pages.on = true;
#else
  pages.on = false;
#endif
}

char* take_pipe_memory(PipePages& pages, unsigned cursor, std::size_t bytes) {
  if (!pages.on || cursor >= pages.cursors.size() || bytes > REGION_BYTES) return nullptr;
  PipePages::Cursor& taking = pages.cursors[cursor];
  taking.taken = nullptr;
  if (taking.next != nullptr && static_cast<std::size_t>(taking.end - taking.next) >= bytes) {
    taking.taken = taking.next;
    return taking.taken;
  }
  char* const region = fresh_region();
  if (region == nullptr) return nullptr;
  const bool kept = pages.regions.use([&](Regions& regions) {
    try {
      regions.push_back({.base = region});
    } catch (const std::bad_alloc&) {
      release_large_buffer(region, REGION_BYTES);
      return false;
    }
    if (taking.end != nullptr) {
      PipePages::Region* const left = region_of(regions, taking.end - REGION_BYTES, REGION_BYTES);
      left->closed = true;
      release_if_done(regions, left);
    }
    return true;
  });
  if (!kept) return nullptr;
  taking.next = region;
  taking.end = region + REGION_BYTES;
  taking.taken = region;
  return region;
}

void commit_pipe_memory(PipePages& pages, unsigned cursor, std::size_t used) {
  if (cursor >= pages.cursors.size()) return;
  PipePages::Cursor& taking = pages.cursors[cursor];
  char* const block = taking.taken;
  taking.taken = nullptr;
  if (block == nullptr || used == 0) return;
  const std::size_t left = static_cast<std::size_t>(taking.end - block);
  used = std::min(used, left);
  taking.next = block + std::min(left, (used + BLOCK_ALIGNMENT - 1) & ~(BLOCK_ALIGNMENT - 1));
  pages.regions.use([&](Regions& regions) { region_of(regions, block, used)->held += used; });
}

std::expected<void, std::string> write_stdout(PipePages& pages, std::string_view text) {
  if (!pages.on || text.empty()) return write_stdout(text);
  const bool committed = pages.regions.use([&](Regions& regions) {
    const PipePages::Region* const region = region_of(regions, text.data(), text.size());
    return region != nullptr && region->held >= text.size();
  });
  if (!committed) return write_stdout(text);
  const std::size_t handed = hand_to_stdout(text.data(), text.size());
  // A pipe that refuses pages, or a failure that writing reports in its own words.
  auto written =
      handed < text.size() ? write_stdout(text.substr(handed)) : std::expected<void, std::string>();
  pages.regions.use([&](Regions& regions) {
    PipePages::Region* const region = region_of(regions, text.data(), text.size());
    region->held -= text.size();
    release_if_done(regions, region);
  });
  return written;
}

}  // namespace velquoran
