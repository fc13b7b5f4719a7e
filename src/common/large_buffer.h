#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace velquoran {

// Memory for buffers of many megabytes (a large reply and what is built to print it). Filling
// fresh memory costs a page fault per page, and on a virtual machine a fault costs more than
// the copy it interrupts: such buffers are therefore placed on whole 2 MiB pages, aligned to
// them and advised for huge pages, so that a 64 MiB reply costs 32 faults instead of 16,384.
// (malloc puts a large block 16 bytes past a page boundary, which leaves the pages at both of
// its ends small.)

// Blocks from this size on are large buffers.
inline constexpr std::size_t LARGE_BUFFER_BYTES = std::size_t{256} << 10;

// Blocks from SHARED_ARENA_MIN_BYTES up to SHARED_ARENA_MAX_BYTES share an arena of 2 MiB while
// it lasts (the process's first such block maps it): a reply and what is built to print it then
// lie together instead of each in memory of its own. The arena lies on a huge page when a block
// of 128 KiB or more opens it, else in small pages, and then takes no large buffer. A block given
// back returns to the arena only when it was the last one handed out; the arena itself stays to
// the end.
inline constexpr std::size_t SHARED_ARENA_MIN_BYTES = std::size_t{64} << 10;
inline constexpr std::size_t SHARED_ARENA_MAX_BYTES = std::size_t{1} << 20;

// Throws std::bad_alloc when the system has no memory for it.
void* allocate_large_buffer(std::size_t bytes);
void release_large_buffer(void* data, std::size_t bytes);

// Gives the whole huge pages within [data, data + bytes) of a large buffer back to the system,
// which also drops their contents; the buffer stays usable, as zeros there. For the part of a
// buffer already copied elsewhere, so that both are not held at once.
void release_copied_pages(void* data, std::size_t bytes) noexcept;

// A block of any size: from the ordinary allocator, the shared arena or large buffers, by its
// size. Throws std::bad_alloc when the system has no memory for it.
void* allocate_buffer(std::size_t bytes);
void release_buffer(void* data, std::size_t bytes) noexcept;

// An allocator for containers that may grow into large buffers, through allocate_buffer.
template <typename T>
struct LargeBufferAllocator {
  using value_type = T;

  LargeBufferAllocator() = default;
  template <typename U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_buffer(n * sizeof(T)));
  }
  void deallocate(T* data, std::size_t n) noexcept { release_buffer(data, n * sizeof(T)); }

  friend bool operator==(const LargeBufferAllocator&, const LargeBufferAllocator&) { return true; }
};

}  // namespace velquoran
