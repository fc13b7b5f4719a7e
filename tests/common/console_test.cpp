#include "common/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace velquoran {

namespace {

using namespace std::chrono_literals;

// What the writing child reports through its exit status.
enum ChildStatus { kWritten = 0, kWriteFailed = 1, kNoPipe = 2 };

// Bytes that differ from one 4 KiB page to the next, so that a lost or repeated page shows.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
  return text;
}

struct SlowReading {
  std::string read;
  int exit_status = -1;
};

// Writes `text` with write_stdout in a child whose standard output is a pipe that does not
// wait, and reads it slowly, `pause` after each read, until `keep` bytes came (then the reader
// goes away) or the child is done; bounded in time.
SlowReading write_into_nonblocking_pipe(const std::string& text, std::chrono::milliseconds pause,
                                        std::size_t keep) {
  SlowReading result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  const pid_t child = ::fork();
  if (child < 0) return result;
  if (child == 0) {
    std::signal(SIGPIPE, SIG_IGN);
    ::close(out[0]);
    if (::dup2(out[1], STDOUT_FILENO) != STDOUT_FILENO) ::_exit(kNoPipe);
    ::_exit(write_stdout(text) ? kWritten : kWriteFailed);
  }
  ::close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char buffer[16 * 1024];
  while (result.read.size() < keep && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{out[0], POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.read.append(buffer, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(pause);
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

// Standard output that does not wait fills up long before the text is written: the writer
// waits for the reader and goes on, so that all of it comes in order; a reader that goes away
// meanwhile ends the writing with a failure instead of a wait without end.
TEST(WriteStdout, WaitsForAPipeThatDoesNotWait) {
  const std::string text = patterned(std::size_t{3} << 20);
  const SlowReading whole = write_into_nonblocking_pipe(text, 1ms, text.size() + 1);
  EXPECT_EQ(whole.exit_status, kWritten);
  EXPECT_EQ(whole.read.size(), text.size());
  EXPECT_TRUE(whole.read == text) << "the bytes read differ from those written";

  const SlowReading cut = write_into_nonblocking_pipe(text, 1ms, std::size_t{256} << 10);
  EXPECT_EQ(cut.exit_status, kWriteFailed);
  EXPECT_TRUE(text.starts_with(cut.read));
}

}  // namespace

}  // namespace velquoran
