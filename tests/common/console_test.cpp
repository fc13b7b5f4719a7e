#include "common/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace velquoran {

namespace {

// Block k of the output: bytes that differ from block to block, so that a page written again
// after it was handed to the pipe shows as bytes of a later block.
std::string output_block(std::size_t k, std::size_t size) {
  std::string block(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    block[i] = static_cast<char>('A' + (k * 7 + i / 4096) % 26);
  return block;
}

// Large output through a pipe whose pages are held by its reader: the reader moves them, still
// unread, into other pipes (as a program that passes a pipe on without reading it does) and
// reads them only once the writer is done. Every byte must be as it was written, in order.
// Mixed sizes: blocks as the printer hands them on, pieces that end inside a page, and a
// newline of its own.
TEST(Console, OutputHandedToAPipeStaysAsWrittenUntilRead) {
  constexpr std::size_t HOLD_PIPES = 12;
  constexpr int HOLD_BYTES = 1 << 20;
  std::vector<std::string> blocks;
  std::string expected;
  for (std::size_t k = 0; expected.size() < (std::size_t{7} << 20); ++k) {
    blocks.push_back(output_block(k, k % 3 == 0 ? 256 * 1024 + 4093 : (k % 3 == 1 ? 17 : 70001)));
    expected += blocks.back();
  }
  blocks.push_back("\n");
  expected += "\n";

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
    if (::dup2(out[1], STDOUT_FILENO) != STDOUT_FILENO) ::_exit(3);
    PreparedStdout prepared = prepare_stdout_for(expected.size());
    const bool hands_pages = prepared.hands_pages;
    // One buffer for every block, as the printer keeps: what was handed on from it must not
    // change when it is filled again.
    std::string buffer;
    for (const std::string& block : blocks) {
      buffer.assign(block);
      if (!write_stdout(prepared, buffer)) ::_exit(2);
      buffer.assign(buffer.size(), '#');
    }
    ::_exit(hands_pages ? 0 : 1);
  }
  ::close(out[1]);

  // Moves the output, unread, into the holding pipes, each until it is full; bounded in time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t moved = 0;
  std::size_t h = 0;
  bool ended = false;
  while (!ended) {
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
  EXPECT_NE(WEXITSTATUS(status), 2) << "a write failed";
  EXPECT_NE(WEXITSTATUS(status), 3);
  if (WEXITSTATUS(status) == 1) {
    std::printf("pages were not handed to the pipe on this system; written as usual\n");
  }

  std::string read;
  std::vector<char> buffer(HOLD_BYTES);
  for (auto& pipe : hold) {
    ::close(pipe[1]);
    for (;;) {
      const ssize_t n = ::read(pipe[0], buffer.data(), buffer.size());
      ASSERT_GE(n, 0);
      if (n == 0) break;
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
