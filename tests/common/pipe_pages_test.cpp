#include "common/pipe_pages.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/console.h"

namespace velquoran {

namespace {

// What the writing child reports through its exit status.
enum ChildStatus { kAllHanded = 0, kNoSpace = 1, kWriteFailed = 2, kPagesKept = 3 };

// Fills `size` bytes at `at` with bytes of chunk `k`, which differ from chunk to chunk.
void fill_chunk(char* at, std::size_t k, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<char>('A' + (k * 7 + i / 4096) % 26);
}

// The child's writing: rounds in which each cursor builds chunks in its memory, cursor 0 taking its
// next chunk before its last one is handed on, and plain blocks from one buffer that is filled
// again each time come in between. Everything it hands on is appended to `expected` as well.
ChildStatus write_chunks(std::string& expected, bool write) {
  constexpr std::size_t CAPACITY = 512 * 1024;
  constexpr std::size_t SIZES[] = {300'001, 17, 70'000, 4096, 200'000};
  PipePages pages;
  if (write && prepare_stdout_for(std::size_t{8} << 20)) hand_pages_to_stdout(pages);
  std::string plain;
  std::deque<std::string> unwritten;  // the chunks, when only the expected output is wanted
  std::size_t k = 0;
  const auto build = [&](unsigned cursor, std::size_t size, char*& at) {
    if (write) {
      at = take_pipe_memory(pages, cursor, CAPACITY);
      if (at == nullptr) return false;
    } else {
      at = unwritten.emplace_back(CAPACITY, '\0').data();
    }
    fill_chunk(at, k++, size);
    if (write) commit_pipe_memory(pages, cursor, size);
    return true;
  };
  const auto hand = [&](std::string_view bytes) {
    expected += bytes;
    return !write || write_stdout(pages, bytes).has_value();
  };
  for (std::size_t round = 0; expected.size() < (std::size_t{7} << 20); ++round) {
    char* first = nullptr;
    char* second = nullptr;
    char* third = nullptr;
    const std::size_t a = SIZES[round % 5];
    const std::size_t b = SIZES[(round + 1) % 5];
    const std::size_t c = SIZES[(round + 2) % 5];
    if (!build(0, a, first) || !build(1, b, second) || !build(0, c, third)) return kNoSpace;
    if (write) {
      // Memory taken and left empty is not handed on, and may serve the cursor's next chunk.
      if (take_pipe_memory(pages, 1, CAPACITY) == nullptr) return kNoSpace;
      commit_pipe_memory(pages, 1, 0);
    }
    if (!hand(std::string_view(first, a))) return kWriteFailed;
    plain.assign(1000 + round, static_cast<char>('a' + round % 26));
    if (!hand(plain)) return kWriteFailed;
    plain.assign(plain.size(), '#');
    if (!hand(std::string_view(second, b)) || !hand(std::string_view(third, c))) {
      return kWriteFailed;
    }
  }
  // Every chunk was handed on: only the region each cursor is taking from may still be held.
  const std::size_t held = pages.regions.use([](const auto& regions) { return regions.size(); });
  return held <= pages.cursors.size() ? kAllHanded : kPagesKept;
}

// Large output built in pipe pages, through a pipe whose reader holds the pages: it moves them,
// still unread, into other pipes (as a program that passes a pipe on without reading it does)
// and reads them only once the writer is done. Every byte must be as it was written, in order,
// and the pages must have been given back as their chunks went out.
TEST(PipePages, HandedChunksStayAsBuiltUntilReadAndTheirPagesAreGivenBack) {
  constexpr std::size_t HOLD_PIPES = 16;
  constexpr int HOLD_BYTES = 1 << 20;
  std::string expected;
  write_chunks(expected, false);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(out[0], F_SETPIPE_SZ, HOLD_BYTES), HOLD_BYTES);
  std::array<std::array<int, 2>, HOLD_PIPES> hold;
  for (auto& pipe : hold) {
    ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(pipe[1], F_SETPIPE_SZ, HOLD_BYTES), HOLD_BYTES);
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::dup2(out[1], STDOUT_FILENO) != STDOUT_FILENO) ::_exit(kWriteFailed);
    std::string written;
    ::_exit(write_chunks(written, true));
  }
  ::close(out[1]);

  // Moves the output, unread, into the holding pipes, each until it is full; bounded in time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t moved = 0;
  std::size_t h = 0;
  for (bool ended = false; !ended;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "moved " << moved;
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    const ssize_t n = ::splice(out[0], nullptr, hold[h][1], nullptr, HOLD_BYTES, SPLICE_F_NONBLOCK);
    if (n < 0) {
      // Output is waiting, so it is the holding pipe that is full.
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      ++h;
      ASSERT_LT(h, HOLD_PIPES) << "the output did not fit the holding pipes: " << moved;
      continue;
    }
    ended = n == 0;
    moved += static_cast<std::size_t>(n);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAllHanded);

  std::string read;
  std::vector<char> buffer(HOLD_BYTES);
  for (auto& pipe : hold) {
    ::close(pipe[1]);
    for (ssize_t n; (n = ::read(pipe[0], buffer.data(), buffer.size())) > 0;) {
      read.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
  }
  ::close(out[0]);
  ASSERT_EQ(read.size(), expected.size());
  std::size_t first_difference = 0;
  while (first_difference < read.size() && read[first_difference] == expected[first_difference]) {
    ++first_difference;
  }
  EXPECT_EQ(first_difference, expected.size())
      << "the output differs from byte " << first_difference;
}

}  // namespace

}  // namespace velquoran
