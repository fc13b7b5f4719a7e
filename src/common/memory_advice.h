#pragma once

#include <cstddef>

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size) with huge pages.
// Filling a buffer of many megabytes then costs one page fault per 2 MiB instead of one per
// 4 KiB, which dominates the time to take in a large reply. Only a hint: nothing changes when
// the kernel declines.
void advise_huge_pages(void* data, std::size_t size);
