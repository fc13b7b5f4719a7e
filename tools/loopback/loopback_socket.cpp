/*
 * Opens loopback TCP and Unix-domain listeners, and gives connections sends, reads and waits that
 * end on a deadline or a stop signal. wait_ready_or_stop is the one place that blocks: send_all,
 * read_line and hold_while_connected call the socket first or after it, and return to it on
 * EAGAIN. Listeners live in ListeningSocket, whose destructor closes the descriptor and removes
 * the socket file if it is still the one recorded. listen_on_unix_socket therefore clears a stale
 * path, binds, records the file's identity and only then listens.
 */
#include "loopback/loopback_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/console.h"

namespace velquoran {

namespace {

// Reads errno, so call it straight after the failing call. In a return statement the text is built
// before local sockets are destroyed, so their close cannot change it.
std::string os_failure(std::string_view what) {
  return std::string(what) + ": " + describe_os_error(errno);
}

std::expected<sockaddr_un, std::string> unix_address(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path so that the zeroed struct leaves a terminating NUL;
  // with Linux's 108 bytes, 107 characters is the longest that fits.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return std::unexpected("socket path too long: " + std::string(path));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  // Marks the descriptor as gone, so a second call cannot close a number that has been reused
  // meanwhile.
  fd = -1;
}

}  // namespace

bool StopSignal::requested() const {
  if (fd < 0) return false;
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  // A timeout of zero makes this a look, not a wait.
  return ::poll(&entry, 1, 0) > 0;
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Ownership lies in `fd` and `inode`: resetting them to -1 and 0 leaves the source with nothing to
// close or unlink. The port and change time are merely copied.
ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      port(other.port),
      path(std::move(other.path)),
      inode(std::exchange(other.inode, 0)),
      changed(other.changed) {}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
  if (this != &other) {
    // Takes the old listener out of *this first; its destructor runs at the end of this block,
    // once the new values are in place.
    const ListeningSocket previous(std::move(*this));  // closed when it goes
    fd = std::exchange(other.fd, -1);
    port = other.port;
    path = std::move(other.path);
    inode = std::exchange(other.inode, 0);
    changed = other.changed;
  }
  return *this;
}

ListeningSocket::~ListeningSocket() {
  close_quietly(fd);
  // Only the file this socket made: a later server may already own the path.
  struct stat status {};
  // An inode of 0 means no file was recorded. lstat looks at the path itself, and both inode and
  // change time must match, so anything that alters the change time later, such as chmod, makes
  // the file stay.
  if (inode != 0 && ::lstat(path.c_str(), &status) == 0 && status.st_ino == inode &&
      status.st_ctim.tv_sec == changed.tv_sec && status.st_ctim.tv_nsec == changed.tv_nsec) {
    ::unlink(path.c_str());
  }
  inode = 0;
}

void stop_listening(ListeningSocket& socket) {
  // Leaves `path` and `inode` alone, so the destructor can still remove the file.
  close_quietly(socket.fd);
}

std::expected<ListeningSocket, std::string> listen_on_loopback(std::uint16_t port, int backlog) {
  ListeningSocket socket;
  socket.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket.fd < 0) return std::unexpected(os_failure("socket"));
  // Has to be set before bind to have an effect on it.
  const int reuse = 1;
  ::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address = loopback_address(port);
  socklen_t length = sizeof address;
  // getsockname overwrites `address` with the bound one, so for port 0 the line below reads the
  // port the system chose.
  if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.fd, backlog) != 0 ||
      ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(os_failure("cannot listen on 127.0.0.1:" + std::to_string(port)));
  }
  socket.port = ntohs(address.sin_port);
  return socket;
}

std::expected<void, std::string> clear_unix_socket_path(std::string_view path) {
  const std::string file(path);
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_failure("lstat"));
  }
  // As lstat does not follow links, a symbolic link to a socket is refused here too.
  if (!S_ISSOCK(status.st_mode)) {
    return std::unexpected(file + " exists and is not a socket; not touching it");
  }
  const auto address = unix_address(path);
  if (!address) return std::unexpected(address.error());
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return std::unexpected(os_failure("socket"));
  // Only a refused connection proves that nobody listens. Any other outcome, a permission error
  // included, counts as a live server, so in doubt the file stays.
  const int connected =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  // Saved because close may overwrite errno.
  const int connect_error = errno;
  ::close(probe);
  // A full backlog (EAGAIN) still means somebody listens.
  if (connected == 0 || connect_error != ECONNREFUSED) {
    return std::unexpected(file + " has a live server; refusing to replace it");
  }
  // ENOENT is fine: somebody else removed the file, and the path is free as wanted.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_failure("unlink"));
  return {};
}

std::expected<ListeningSocket, std::string> listen_on_unix_socket(std::string_view path,
                                                                  int backlog) {
  if (auto cleared = clear_unix_socket_path(path); !cleared) {
    return std::unexpected(cleared.error());
  }
  const auto address = unix_address(path);
  if (!address) return std::unexpected(address.error());
  ListeningSocket socket;
  socket.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket.fd < 0) return std::unexpected(os_failure("socket"));
  // On failure `inode` is still 0, so the destructor leaves a file that another process put there.
  if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(os_failure("bind"));
  }
  socket.path = std::string(path);
  struct stat status {};
  // Recorded before listen, so that a failing listen still removes the file bind made.
  if (::lstat(socket.path.c_str(), &status) == 0) {
    socket.inode = status.st_ino;
    socket.changed = status.st_ctim;
  }
  if (::listen(socket.fd, backlog) != 0) return std::unexpected(os_failure("listen"));
  return socket;
}

Readiness wait_ready_or_stop(int fd, short events, const Deadline& deadline,
                             const StopSignal& stop) {
  for (;;) {
    const int left = poll_milliseconds_left(deadline);
    // A passed deadline wins even if the descriptor is ready. When poll itself runs out, the loop
    // comes back here, so expiry is decided in this one place.
    if (left == 0) return Readiness::kTimedOut;
    // poll skips negative descriptors, so a missing fd or stop signal simply never fires.
    pollfd entries[2] = {{.fd = fd, .events = events, .revents = 0},
                         {.fd = stop.fd, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(entries, 2, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Readiness::kFailed;
    // Stop is tested first and wins when both fire. kReady also covers hang-up and error events,
    // which the caller's next recv or send reports.
    if (entries[1].revents != 0) return Readiness::kStopped;
    if (entries[0].revents != 0) return Readiness::kReady;
  }
}

bool send_all(int fd, std::span<const std::string_view> parts, const Deadline& deadline,
              const StopSignal& stop) {
  std::vector<iovec> pending;
  for (const std::string_view part : parts) {
    // Empty parts are left out, so a list of nothing but empty parts succeeds without a system
    // call.
    if (!part.empty()) pending.push_back({const_cast<char*>(part.data()), part.size()});
  }
  std::size_t first = 0;
  while (first < pending.size()) {
    msghdr message{};
    message.msg_iov = pending.data() + first;
    message.msg_iovlen = pending.size() - first;
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE for the process.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      if (wait_ready_or_stop(fd, POLLOUT, deadline, stop) != Readiness::kReady) return false;
      continue;
    }
    std::size_t sent = static_cast<std::size_t>(n);
    // Skips the parts sent whole, then trims the one sent in part. For parts of 10 and 20 bytes
    // with 15 sent, the first is dropped, 5 remain, and the second goes on at offset 5 with 15
    // bytes left.
    while (first < pending.size() && sent >= pending[first].iov_len) {
      sent -= pending[first].iov_len;
      ++first;
    }
    if (first < pending.size()) {
      pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + sent;
      pending[first].iov_len -= sent;
    }
  }
  return true;
}

bool send_all(int fd, std::string_view bytes, const Deadline& deadline, const StopSignal& stop) {
  const std::string_view parts[] = {bytes};
  return send_all(fd, parts, deadline, stop);
}

bool hold_while_connected(int fd, const Deadline& deadline, const StopSignal& stop) {
  char discard[512];
  for (;;) {
    switch (wait_ready_or_stop(fd, POLLIN, deadline, stop)) {
      // Running out of time is the success here: the peer stayed until the deadline.
      case Readiness::kTimedOut:
        return true;
      case Readiness::kStopped:
      case Readiness::kFailed:
        return false;
      case Readiness::kReady:
        break;
    }
    // Input has to be drained: unread bytes would make each poll return at once, and the peer's
    // close shows only as a read of 0 behind them.
    const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
  }
}

std::string read_line(int fd, std::size_t max_bytes, const Deadline& deadline,
                      const StopSignal& stop) {
  std::string bytes;
  char chunk[4096];
  while (bytes.find('\n') == std::string::npos && bytes.size() < max_bytes) {
    // The request is cut to the room left, so the result never exceeds `max_bytes`. A result
    // without a line feed tells the caller that the line did not arrive whole.
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, max_bytes - bytes.size()), 0);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN ||
               wait_ready_or_stop(fd, POLLIN, deadline, stop) != Readiness::kReady) {
      break;
    }
  }
  return bytes;
}

}  // namespace velquoran
