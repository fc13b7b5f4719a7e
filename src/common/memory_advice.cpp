/*
 * Rounds the start up and the end down to 2 MiB bounds before advising: a range from 1 to 7 MiB
 * covers 2 to 6.
 */
#include "common/memory_advice.h"

#include <sys/mman.h>

#include <cstdint>

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = (begin + size) & ~(HUGE_PAGE - 1);
  if (last <= first) return;
#ifdef MADV_HUGEPAGE
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}
