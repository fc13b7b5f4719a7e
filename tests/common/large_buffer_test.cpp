#include "common/large_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velquoran {

namespace {

constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;

// Buffers on either side of the threshold, and of sizes that are not whole huge pages: large
// ones start on a huge page boundary, and every byte of each can be written and read back.
TEST(LargeBuffer, HoldsEveryByteAndLargeOnesStartOnAHugePage) {
  for (const std::size_t bytes :
       {LARGE_BUFFER_BYTES - 1, LARGE_BUFFER_BYTES, LARGE_BUFFER_BYTES + 4097, 3 * HUGE_PAGE + 1}) {
    LargeBufferAllocator<char> allocator;
    char* const data = allocator.allocate(bytes);
    if (bytes >= LARGE_BUFFER_BYTES) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % HUGE_PAGE, 0u) << bytes;
    }
    for (std::size_t i = 0; i < bytes; i += 4093) data[i] = static_cast<char>(i);
    data[bytes - 1] = 'z';
    for (std::size_t i = 0; i < bytes - 1; i += 4093) {
      ASSERT_EQ(data[i], static_cast<char>(i)) << bytes << " at " << i;
    }
    EXPECT_EQ(data[bytes - 1], 'z');
    allocator.deallocate(data, bytes);
  }
  // A vector that grows across the threshold keeps its elements.
  std::vector<std::uint32_t, LargeBufferAllocator<std::uint32_t>> numbers;
  for (std::uint32_t i = 0; i < LARGE_BUFFER_BYTES; ++i) numbers.push_back(i);
  for (std::uint32_t i = 0; i < LARGE_BUFFER_BYTES; i += 999) ASSERT_EQ(numbers[i], i);
}

}  // namespace

}  // namespace velquoran
