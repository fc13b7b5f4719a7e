#include "common/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace velquoran {

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

std::size_t whole_huge_pages(std::size_t bytes) {
  return (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
}

}  // namespace

void* allocate_large_buffer(std::size_t bytes) {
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
  constexpr std::size_t SMALL_PAGES_TAIL_BYTES = 64 * 1024;
  const std::size_t tail = bytes % HUGE_PAGE;
  const std::size_t advised = tail != 0 && tail < SMALL_PAGES_TAIL_BYTES ? size - HUGE_PAGE : size;
  if (advised > 0) (void)::madvise(data, advised, MADV_HUGEPAGE);
#endif
  return data;
}

void release_large_buffer(void* data, std::size_t bytes) {
  ::munmap(data, whole_huge_pages(bytes));
}

}  // namespace velquoran
