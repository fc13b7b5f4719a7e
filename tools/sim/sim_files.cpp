#include "sim/sim_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/console.h"

namespace velquoran {

namespace {

std::unexpected<std::string> os_failure(const std::string& path) {
  return std::unexpected(path + ": " + describe_os_error(errno));
}

// The umask can only be read by setting it; nothing else of the simulator makes files at the
// same time.
mode_t file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_failure(path);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto failure = os_failure(path);
      ::close(fd);
      return failure;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<void, std::string> replace_file(const std::string& path, std::string_view text) {
  std::string temporary = path + ".XXXXXX";
  // mkstemp opens with O_CREAT | O_EXCL: a name already taken, by a link or anything else,
  // is never opened.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return os_failure(temporary);
  const bool written =
      ::fchmod(fd, file_mode()) == 0 && write_all(fd, text) == 0 && ::fsync(fd) == 0;
  const int write_error = errno;
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    if (!written) errno = write_error;
    auto failure = os_failure(path);
    ::unlink(temporary.c_str());
    return failure;
  }
  // The rename itself lasts once the folder is on the disk too.
  if (const int folder = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  return {};
}

}  // namespace velquoran
