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

// Room is taken a huge page at a time and mapped in one call: one page fault for each small
// page would cost more, on a virtual machine, than filling it.
constexpr std::size_t REGION_BYTES = std::size_t{2} << 20;
// Chunks start on a cache line, so that two lanes' writes never share one.
constexpr std::size_t CHUNK_ALIGNMENT = 64;

// The region that holds [data, data + size), with `pages.mutex` held; nothing when none does.
PipePages::Region* region_of(PipePages& pages, const char* data, std::size_t size) {
  for (PipePages::Region& region : pages.regions) {
    if (data >= region.base && size <= REGION_BYTES &&
        static_cast<std::size_t>(data - region.base) <= REGION_BYTES - size) {
      return &region;
    }
  }
  return nullptr;
}

// Gives the region back once no lane takes room in it and every chunk in it was handed on,
// with `pages.mutex` held.
void release_if_done(PipePages& pages, PipePages::Region* region) {
  if (!region->closed || region->held != 0) return;
  release_large_buffer(region->base, REGION_BYTES);
  pages.regions.erase(pages.regions.begin() + (region - pages.regions.data()));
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
// it refused the rest, which is then written as usual.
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
  // Pages already handed on stay with the pipe until they are read: this gives back only our
  // hold on them.
  for (const Region& region : regions) release_large_buffer(region.base, REGION_BYTES);
}

void hand_pages_to_stdout(PipePages& pages) {
#ifdef MADV_POPULATE_WRITE
  pages.on = true;
#else
  pages.on = false;
#endif
}

char* take_pipe_room(PipePages& pages, unsigned lane, std::size_t bytes) {
  if (!pages.on || lane >= pages.lanes.size() || bytes > REGION_BYTES) return nullptr;
  PipePages::Lane& taking = pages.lanes[lane];
  taking.taken = nullptr;
  if (taking.next != nullptr && static_cast<std::size_t>(taking.end - taking.next) >= bytes) {
    taking.taken = taking.next;
    return taking.taken;
  }
  char* const region = fresh_region();
  if (region == nullptr) return nullptr;
  {
    std::lock_guard lock(pages.mutex);
    try {
      pages.regions.push_back({.base = region});
    } catch (const std::bad_alloc&) {
      release_large_buffer(region, REGION_BYTES);
      return nullptr;
    }
    if (taking.end != nullptr) {
      PipePages::Region* const left = region_of(pages, taking.end - REGION_BYTES, REGION_BYTES);
      left->closed = true;
      release_if_done(pages, left);
    }
  }
  taking.next = region;
  taking.end = region + REGION_BYTES;
  taking.taken = region;
  return region;
}

void settle_pipe_room(PipePages& pages, unsigned lane, std::size_t used) {
  if (lane >= pages.lanes.size()) return;
  PipePages::Lane& taking = pages.lanes[lane];
  char* const chunk = taking.taken;
  taking.taken = nullptr;
  if (chunk == nullptr || used == 0) return;
  const std::size_t room = static_cast<std::size_t>(taking.end - chunk);
  used = std::min(used, room);
  taking.next = chunk + std::min(room, (used + CHUNK_ALIGNMENT - 1) & ~(CHUNK_ALIGNMENT - 1));
  std::lock_guard lock(pages.mutex);
  region_of(pages, chunk, used)->held += used;
}

std::expected<void, std::string> write_stdout(PipePages& pages, std::string_view text) {
  if (!pages.on || text.empty()) return write_stdout(text);
  bool settled = false;
  {
    std::lock_guard lock(pages.mutex);
    const PipePages::Region* const region = region_of(pages, text.data(), text.size());
    settled = region != nullptr && region->held >= text.size();
  }
  if (!settled) return write_stdout(text);
  const std::size_t handed = hand_to_stdout(text.data(), text.size());
  // A pipe that refuses pages, or a failure that writing reports in its own words.
  auto written =
      handed < text.size() ? write_stdout(text.substr(handed)) : std::expected<void, std::string>();
  std::lock_guard lock(pages.mutex);
  PipePages::Region* const region = region_of(pages, text.data(), text.size());
  region->held -= text.size();
  release_if_done(pages, region);
  return written;
}

}  // namespace velquoran
