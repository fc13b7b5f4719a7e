#include "common/console.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/large_buffer.h"

namespace velquoran {

namespace {

// Returns 0 on success, else the errno of the failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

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

PreparedStdout prepare_stdout_for(std::size_t expected_bytes) {
  // Below this, a default pipe of 64 KiB costs a handful of turns at most.
  constexpr std::size_t LARGE_OUTPUT_BYTES = std::size_t{1} << 20;
  // A megabyte is what the system lets any user ask for unless told otherwise; where it allows
  // less, a quarter of it still spares most of the turns.
  constexpr int PIPE_BYTES[] = {1024 * 1024, 256 * 1024};
  if (expected_bytes < LARGE_OUTPUT_BYTES) return PreparedStdout(false);
  struct stat status;
  if (::fstat(STDOUT_FILENO, &status) != 0 || !S_ISFIFO(status.st_mode)) {
    return PreparedStdout(false);
  }
#ifdef F_SETPIPE_SZ
  const int current = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
  if (current >= 0) {
    for (const int bytes : PIPE_BYTES) {
      if (current >= bytes || ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, bytes) >= 0) break;
    }
  }
#endif
#ifdef MADV_POPULATE_WRITE
  return PreparedStdout(true);
#else
  return PreparedStdout(false);
#endif
}

namespace {

// The pages are taken a huge page at a time: one fault, or one call that maps it, instead of
// one fault for each small page, which on a virtual machine costs more than filling it.
constexpr std::size_t HANDED_PAGES_BYTES = std::size_t{2} << 20;

// Fresh pages for `prepared`, mapped in one call; false when the system has none, or cannot map
// them in one call (filling them page by page would cost more than it spares).
bool take_fresh_pages(PreparedStdout& prepared) {
  if (prepared.pages != nullptr) release_large_buffer(prepared.pages, HANDED_PAGES_BYTES);
  prepared.pages = nullptr;
  prepared.filled = 0;
  try {
    prepared.pages = static_cast<char*>(allocate_large_buffer(HANDED_PAGES_BYTES));
  } catch (const std::bad_alloc&) {
    return false;
  }
#ifdef MADV_POPULATE_WRITE
  if (::madvise(prepared.pages, HANDED_PAGES_BYTES, MADV_POPULATE_WRITE) == 0) return true;
#endif
  release_large_buffer(prepared.pages, HANDED_PAGES_BYTES);
  prepared.pages = nullptr;
  return false;
}

// Hands `text` to the pipe through fresh pages, as far as the system lets it; returns what is
// left, which the caller writes as usual (all of it when pages cannot be handed at all).
std::string_view hand_pages(PreparedStdout& prepared, std::string_view text) {
  while (!text.empty()) {
    if ((prepared.pages == nullptr || prepared.filled == HANDED_PAGES_BYTES) &&
        !take_fresh_pages(prepared)) {
      prepared.hands_pages = false;
      return text;
    }
    const std::size_t n = std::min(text.size(), HANDED_PAGES_BYTES - prepared.filled);
    char* const at = prepared.pages + prepared.filled;
    std::memcpy(at, text.data(), n);
    // Whatever happens below, these bytes are never written again.
    prepared.filled += n;
    iovec left{at, n};
    while (left.iov_len > 0) {
      const ssize_t handed = ::vmsplice(STDOUT_FILENO, &left, 1, 0);
      if (handed < 0 && errno == EINTR) continue;
      if (handed <= 0) {
        // A pipe that refuses pages, or a failure that writing will report in its own words.
        prepared.hands_pages = false;
        const std::size_t done = n - left.iov_len;
        return text.substr(done);
      }
      left.iov_base = static_cast<char*>(left.iov_base) + handed;
      left.iov_len -= static_cast<std::size_t>(handed);
    }
    text.remove_prefix(n);
  }
  return text;
}

}  // namespace

PreparedStdout::~PreparedStdout() {
  // Pages already handed on stay with the pipe until they are read: this gives back only our
  // hold on them.
  if (pages != nullptr) release_large_buffer(pages, HANDED_PAGES_BYTES);
}

std::expected<void, std::string> write_stdout(PreparedStdout& prepared, std::string_view text) {
  if (prepared.hands_pages) text = hand_pages(prepared, text);
  if (text.empty()) return {};
  return write_stdout(text);
}

void write_stderr(std::string_view text) {
  (void)write_all(STDERR_FILENO, text);
}

}  // namespace velquoran
