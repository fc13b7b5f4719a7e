#include "common/large_buffer.h"

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <atomic>
#include <cstdint>

namespace velquoran {

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t SMALL_PAGES_TAIL_BYTES = 64 * 1024;

std::size_t whole_huge_pages(std::size_t bytes) {
  return (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
}

// Anonymous memory that stays in small pages whatever the system's default for huge ones.
void* allocate_small_pages(std::size_t bytes) {
  void* const data =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_NOHUGEPAGE
  (void)::madvise(data, bytes, MADV_NOHUGEPAGE);
#endif
  return data;
}

// Whole huge pages for `bytes`, aligned to them and advised for huge pages.
void* map_huge_pages(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * HUGE_PAGE) throw std::bad_alloc();
  const std::size_t size = whole_huge_pages(bytes);
  // One huge page more than needed, so that an aligned run lies inside; the rest goes back.
  const std::size_t mapped = size + HUGE_PAGE;
  void* const mapping =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t aligned = (begin + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1};
  if (aligned > begin) ::munmap(mapping, aligned - begin);
  const std::uintptr_t end = begin + mapped;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  void* const data = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Only a hint: the buffer works the same when the kernel declines. A last huge page of which
  // little is asked for stays in small pages: a body a few bytes longer than a whole number of
  // huge pages would otherwise hold 2 MiB for them.
  const std::size_t tail = bytes % HUGE_PAGE;
  const std::size_t advised = tail != 0 && tail < SMALL_PAGES_TAIL_BYTES ? size - HUGE_PAGE : size;
  if (advised > 0) (void)::madvise(data, advised, MADV_HUGEPAGE);
#endif
  return data;
}

// Opens the shared arena in the unused end of the large buffer [data, data + bytes), if the
// arena is not open yet and that end is large enough to hold what is built beside the buffer.
void offer_tail_to_shared_arena(void* data, std::size_t bytes) noexcept;

// The large buffer whose end holds the shared arena, if one does: it is then never unmapped
// there.
std::atomic<std::uintptr_t> arena_holder{0};

}  // namespace

void* allocate_large_buffer(std::size_t bytes) {
  void* const data = map_huge_pages(bytes);
  offer_tail_to_shared_arena(data, bytes);
  return data;
}

void release_large_buffer(void* data, std::size_t bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  std::size_t unmapped = whole_huge_pages(bytes);
  // Of the buffer that holds the arena, the pages before the arena's go.
  if (arena_holder.load(std::memory_order_acquire) == begin) {
    constexpr std::uintptr_t SMALL_PAGE = 4096;
    unmapped = ((begin + bytes) & ~(SMALL_PAGE - 1)) - begin;
  }
  if (unmapped > 0) ::munmap(data, unmapped);
}

void release_copied_pages(void* data, std::size_t bytes) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1};
  const std::uintptr_t last = (begin + bytes) & ~std::uintptr_t{HUGE_PAGE - 1};
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

namespace {

constexpr std::size_t SHARED_ALIGNMENT = 64;

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer sees the arena as poisoned except for the blocks handed out, with a gap
// after each, so that a write past a block's end is caught as it is in the ordinary allocator.
constexpr std::size_t SHARED_GAP = SHARED_ALIGNMENT;
void poison(std::uintptr_t at, std::size_t size) {
  __asan_poison_memory_region(reinterpret_cast<void*>(at), size);
}
void unpoison(std::uintptr_t at, std::size_t size) {
  __asan_unpoison_memory_region(reinterpret_cast<void*>(at), size);
}
#else
constexpr std::size_t SHARED_GAP = 0;
void poison(std::uintptr_t, std::size_t) {}
void unpoison(std::uintptr_t, std::size_t) {}
#endif

// The space a block of `bytes` takes up in the arena.
std::size_t shared_size(std::size_t bytes) {
  return ((bytes + SHARED_ALIGNMENT - 1) & ~(SHARED_ALIGNMENT - 1)) + SHARED_GAP;
}

// An arena of the size of a huge page, handed out in order. A block given back is taken back
// only when it is the last one handed out; the others stay until the process ends, which bounds
// the waste to the arena.
//
// A large buffer whose last huge page leaves ARENA_IN_TAIL_BYTES or more unused (a body of 1 to
// 1.4 MB) opens the arena there when it comes first: that page was cleared when the buffer was
// first written, and the outline's tables and the output buffer of such a reply fit in the rest
// of it instead of clearing a page of their own.
//
// Otherwise the arena lies on a huge page only when a block of HUGE_ARENA_FIRST_BLOCK_BYTES or
// more opens it. A
// huge page is one fault, but that fault clears 2 MiB, and on a virtual machine whose host took
// the memory back it can take milliseconds. A reply and what is built to print it touch small
// pages of about 2.4 times its size; measured against a huge page for the arena, medians of
// interleaved runs: 100 KB 96 us faster in small pages, 150 KB even, 200 KB 90 us slower, 500 KB
// 0.47 ms slower.
constexpr std::size_t HUGE_ARENA_FIRST_BLOCK_BYTES = std::size_t{128} << 10;
constexpr std::size_t ARENA_IN_TAIL_BYTES = std::size_t{600} << 10;

// Set once the arena is open, whichever way it opened.
std::atomic<bool> arena_opened{false};

// What opens the arena: the first block asked of it, or the unused end of a large buffer.
struct ArenaOpening {
  std::size_t first_block = 0;
  std::uintptr_t tail_begin = 0;
  std::uintptr_t tail_end = 0;
};

struct SharedArena {
  std::uintptr_t begin = 0;  // 0 when no arena could be had
  std::uintptr_t arena_end = 0;
  bool huge = false;  // on a huge page
  std::atomic<std::uintptr_t> next;

  explicit SharedArena(const ArenaOpening& opening) {
    if (opening.tail_begin != 0) {
      begin = opening.tail_begin;
      arena_end = opening.tail_end;
      huge = true;
    } else {
      huge = opening.first_block >= HUGE_ARENA_FIRST_BLOCK_BYTES;
      try {
        begin = reinterpret_cast<std::uintptr_t>(huge ? map_huge_pages(HUGE_PAGE)
                                                      : allocate_small_pages(HUGE_PAGE));
        arena_end = begin + HUGE_PAGE;
      } catch (const std::bad_alloc&) {
      }
    }
    next.store(begin, std::memory_order_relaxed);
    if (begin != 0) poison(begin, arena_end - begin);
    arena_opened.store(true, std::memory_order_release);
  }
  std::uintptr_t end() const { return arena_end; }
};

// The arena, made for the first opening asked of it.
SharedArena& shared_arena(const ArenaOpening& opening) {
  static SharedArena page(opening);
  return page;
}

SharedArena& shared_arena(std::size_t first_block) {
  return shared_arena(ArenaOpening{.first_block = first_block});
}

void offer_tail_to_shared_arena(void* data, std::size_t bytes) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t tail = (begin + bytes + SHARED_ALIGNMENT - 1) & ~(SHARED_ALIGNMENT - 1);
  const std::uintptr_t end = begin + whole_huge_pages(bytes);
  // The last page must be a huge one (see map_huge_pages).
  const bool last_page_huge = bytes % HUGE_PAGE >= SMALL_PAGES_TAIL_BYTES;
  if (!last_page_huge || end < tail + ARENA_IN_TAIL_BYTES ||
      arena_opened.load(std::memory_order_acquire)) {
    return;
  }
  // Marked first, so that the buffer is never unmapped under the arena it may hold.
  arena_holder.store(begin, std::memory_order_release);
  const SharedArena& page = shared_arena(ArenaOpening{.tail_begin = tail, .tail_end = end});
  if (page.begin != tail) arena_holder.store(0, std::memory_order_release);
}

// A block from the shared arena, or nothing when it has no space left.
void* take_from_shared_arena(std::size_t bytes) {
  SharedArena& page = shared_arena(bytes);
  // A large buffer lies on huge pages wherever it lies.
  if (bytes >= LARGE_BUFFER_BYTES && !page.huge) return nullptr;
  const std::size_t size = shared_size(bytes);
  std::uintptr_t at = page.next.load(std::memory_order_relaxed);
  while (page.begin != 0 && page.end() - at >= size) {
    // Acquire: a block given back by another thread was last written there, and those writes
    // must come before the new owner's.
    if (page.next.compare_exchange_weak(at, at + size, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
      unpoison(at, bytes);
      return reinterpret_cast<void*>(at);
    }
  }
  return nullptr;
}

// Whether `data` came from the shared arena; the last block handed out is taken back.
bool give_back_to_shared_arena(void* data, std::size_t bytes) {
  SharedArena& page = shared_arena(bytes);
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  if (page.begin == 0 || at < page.begin || at >= page.end()) return false;
  poison(at, bytes);
  std::uintptr_t last = at + shared_size(bytes);
  // Release: what was written in the block comes before its next owner's writes.
  (void)page.next.compare_exchange_strong(last, at, std::memory_order_acq_rel,
                                          std::memory_order_relaxed);
  return true;
}

}  // namespace

void* allocate_buffer(std::size_t bytes) {
  if (bytes < SHARED_ARENA_MIN_BYTES) return ::operator new(bytes);
  if (bytes < SHARED_ARENA_MAX_BYTES) {
    if (void* const data = take_from_shared_arena(bytes)) return data;
  }
  if (bytes >= LARGE_BUFFER_BYTES) return allocate_large_buffer(bytes);
  return ::operator new(bytes);
}

void release_buffer(void* data, std::size_t bytes) noexcept {
  if (bytes < SHARED_ARENA_MIN_BYTES) return ::operator delete(data);
  if (bytes < SHARED_ARENA_MAX_BYTES && give_back_to_shared_arena(data, bytes)) return;
  if (bytes >= LARGE_BUFFER_BYTES) return release_large_buffer(data, bytes);
  ::operator delete(data);
}

}  // namespace velquoran
