#include "common/large_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_maps.h"

namespace velquoran {

namespace {

constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;

// Buffers on either side of each threshold, and of sizes that are not whole huge pages: those
// too large to share a page start on a huge page boundary, and every byte of each can be
// written and read back.
TEST(LargeBuffer, HoldsEveryByteAndLargeOnesStartOnAHugePage) {
  for (const std::size_t bytes :
       {SHARED_ARENA_MIN_BYTES - 1, SHARED_ARENA_MIN_BYTES, LARGE_BUFFER_BYTES - 1,
        LARGE_BUFFER_BYTES, LARGE_BUFFER_BYTES + 4097, SHARED_ARENA_MAX_BYTES - 1,
        SHARED_ARENA_MAX_BYTES, 3 * HUGE_PAGE + 1}) {
    LargeBufferAllocator<char> allocator;
    char* const data = allocator.allocate(bytes);
    if (bytes >= SHARED_ARENA_MAX_BYTES) {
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

// Blocks of the sizes that share a huge page, taken until the page must have run out and given
// back in a mixed order, from two threads at once: no two blocks alive at the same time
// overlap, each keeps what was written into it, and blocks can still be had after the page is
// full and after some went back.
TEST(LargeBuffer, BlocksSharingAPageNeverOverlap) {
  const auto fill = [](std::uint8_t tag) {
    struct Block {
      unsigned char* data;
      std::size_t size;
    };
    bool intact = true;
    // Blocks taken, written and given back at once, so that the two threads take over each
    // other's places again and again: the one given back must have been written before the
    // next owner writes (which the thread sanitizer checks).
    for (std::size_t i = 0; i < 400; ++i) {
      const std::size_t size = SHARED_ARENA_MIN_BYTES + i % 3 * 4096;
      auto* const data = static_cast<unsigned char*>(allocate_buffer(size));
      std::memset(data, tag, size);
      intact = intact && data[0] == tag && data[size - 1] == tag;
      release_buffer(data, size);
    }
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < 48; ++i) {
      const std::size_t size = SHARED_ARENA_MIN_BYTES + (i * 37'011) % (SHARED_ARENA_MAX_BYTES / 4);
      auto* const data = static_cast<unsigned char*>(allocate_buffer(size));
      std::memset(data, tag ^ static_cast<std::uint8_t>(i), size);
      blocks.push_back({data, size});
      // Every third block goes back at once, and is the last one handed out.
      if (i % 3 == 2) {
        release_buffer(blocks.back().data, blocks.back().size);
        blocks.pop_back();
      }
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const auto expected = static_cast<unsigned char>(tag ^ static_cast<std::uint8_t>(i + i / 2));
      for (std::size_t at = 0; at < blocks[i].size; at += 511) {
        intact = intact && blocks[i].data[at] == expected;
      }
      intact = intact && blocks[i].data[blocks[i].size - 1] == expected;
    }
    // Half from the front, half from the back, so that some go back out of order.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Block& block = i % 2 == 0 ? blocks[i / 2] : blocks[blocks.size() - 1 - i / 2];
      release_buffer(block.data, block.size);
    }
    return intact;
  };
  bool other_intact = false;
  std::thread other([&] { other_intact = fill(0xA5); });
  const bool intact = fill(0x3C);
  other.join();
  EXPECT_TRUE(intact);
  EXPECT_TRUE(other_intact);
}

// The shared arena is made for the first block asked of it, once per process: each case runs in
// a process of its own.
void open_shared_arena_and_exit(std::size_t first_block, const char* expected_flag) {
  const auto has_flag = [](const void* data, const char* flag) {
    return mapping_flags(data).find(std::string(" ") + flag + " ") != std::string::npos;
  };
  void* const data = allocate_buffer(first_block);
  std::memset(data, 1, first_block);
  if (!has_flag(data, expected_flag)) std::exit(1);
  // A large buffer asked for afterwards is on a huge page, in the arena or not.
  void* const large = allocate_buffer(LARGE_BUFFER_BYTES);
  std::memset(large, 2, LARGE_BUFFER_BYTES);
  std::exit(has_flag(large, "hg") && static_cast<const char*>(data)[first_block - 1] == 1 ? 0 : 2);
}

TEST(LargeBufferDeathTest, SharedArenaLiesOnAHugePageOnlyWhenALargeBlockOpensIt) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "the system has no huge pages to advise for or against";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_shared_arena_and_exit(128 * 1024 - 1, "nh"), ::testing::ExitedWithCode(0), "")
      << "a reply of a hundred kilobytes keeps to small pages";
  EXPECT_EXIT(open_shared_arena_and_exit(128 * 1024, "hg"), ::testing::ExitedWithCode(0), "")
      << "from 128 KiB on the arena is advised for huge pages";
}

// A large buffer that comes first and leaves much of its last huge page unused opens the arena
// there: blocks asked for afterwards lie past its bytes in that page, and stay when it goes.
// One that leaves little does not.
void open_arena_after_large_buffer_and_exit(std::size_t first_bytes, bool arena_in_its_tail) {
  char* const first = static_cast<char*>(allocate_buffer(first_bytes));
  std::memset(first, 1, first_bytes);
  constexpr std::size_t BLOCK = 300 * 1024;
  char* const block = static_cast<char*>(allocate_buffer(BLOCK));
  std::memset(block, 2, BLOCK);
  const bool in_tail = block >= first + first_bytes && block + BLOCK <= first + 2 * HUGE_PAGE;
  if (in_tail != arena_in_its_tail) std::exit(1);
  if (first[first_bytes - 1] != 1) std::exit(2);
  release_buffer(first, first_bytes);
  // Written again after the buffer went: a block whose page was unmapped would fault here.
  std::memset(block, 3, BLOCK);
  std::exit(block[BLOCK - 1] == 3 ? 0 : 3);
}

TEST(LargeBufferDeathTest, SharedArenaOpensInTheUnusedEndOfAFirstLargeBuffer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_arena_after_large_buffer_and_exit((1 << 20) + 4096, true),
              ::testing::ExitedWithCode(0), "")
      << "a reply of about a megabyte shares its last page with what is built to print it";
  EXPECT_EXIT(open_arena_after_large_buffer_and_exit(HUGE_PAGE + HUGE_PAGE - 100 * 1024, false),
              ::testing::ExitedWithCode(0), "")
      << "an end of 100 KiB is too small to open the arena in";
}

}  // namespace

}  // namespace velquoran
