#include "common/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/pipe_pages.h"

namespace velquoran {

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      // A descriptor that does not wait, such as a pipe a parent left O_NONBLOCK, is full: wait
      // until its reader drains it. A reader that went away shows as a failed write next.
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string describe_os_error(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

std::expected<void, std::string> write_stdout(std::string_view text) {
  if (const int error = write_all(STDOUT_FILENO, text); error != 0) {
    return std::unexpected("写入标准输出失败: " + describe_os_error(error));
  }
  return {};
}

bool prepare_stdout_for(std::size_t expected_bytes) {
  // From this size on the output outgrows a default pipe of 64 KiB (the pretty form of a
  // compact reply is larger than the reply), and each turn of writer and reader costs a wake-up
  // on either side: a larger pipe pays from there on (docs/DEVELOPING.md has the figures).
  constexpr std::size_t PIPE_RAISING_BYTES = std::size_t{32} << 10;
  constexpr std::size_t LARGE_OUTPUT_BYTES = std::size_t{1} << 20;
  // A megabyte is what the system lets any user ask for unless told otherwise; where it allows
  // less, a quarter of it still spares most of the turns.
  constexpr int PIPE_BYTES[] = {1024 * 1024, 256 * 1024};
  if (expected_bytes < PIPE_RAISING_BYTES) return false;
  struct stat status;
  if (::fstat(STDOUT_FILENO, &status) != 0 || !S_ISFIFO(status.st_mode)) return false;
  const bool large = expected_bytes >= LARGE_OUTPUT_BYTES;
#ifdef F_SETPIPE_SZ
  const int current = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
  if (current < 0) return large;
  for (const int bytes : PIPE_BYTES) {
    if (current >= bytes || ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, bytes) >= 0) break;
  }
#endif
  return large;
}

bool stdout_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

TextSink stdout_sink(std::size_t expected_bytes) {
  const auto write = [](std::string_view text) { return write_stdout(text); };
  if (!prepare_stdout_for(expected_bytes)) return {.write = write};
  // Shared by the sink's functions, and given back with the last of them.
  const auto pages = std::make_shared<PipePages>();
  hand_pages_to_stdout(*pages);
  return {
      .write = [pages](std::string_view text) { return write_stdout(*pages, text); },
      .arena = BlockArena{
          .take = [pages](unsigned cursor,
                          std::size_t bytes) { return take_pipe_memory(*pages, cursor, bytes); },
          .commit = [pages](unsigned cursor,
                            std::size_t used) { commit_pipe_memory(*pages, cursor, used); }},
  };
}

void write_stderr(std::string_view text) {
  (void)write_all(STDERR_FILENO, text);
}

}  // namespace velquoran
