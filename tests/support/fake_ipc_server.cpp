#include "support/fake_ipc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/console.h"
#include "ipc/ipc_channel.h"

namespace velquoran {

namespace {

using Clock = std::chrono::steady_clock;

// How long one connection may take to send its request line.
constexpr std::chrono::milliseconds REQUEST_READ_LIMIT{3000};
// How long a responding server waits for a connection before it looks again.
constexpr std::chrono::milliseconds RESPONDER_WAIT_SLICE{1000};

sockaddr_un socket_address() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, IPC_SOCKET_PATH.data(), IPC_SOCKET_PATH.size());
  return address;
}

std::string os_failure(const char* what) {
  return std::string(what) + ": " + describe_os_error(errno);
}

int milliseconds_left(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits for `events` on `fd`; false when the deadline passes or the wake pipe is written.
bool wait_for(int fd, short events, int wake_fd, Clock::time_point deadline) {
  for (;;) {
    const int left = milliseconds_left(deadline);
    if (left == 0) return false;
    pollfd entries[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    // poll skips a negative fd, so wait_for(-1, ...) waits for the wake pipe or the deadline.
    const int ready = ::poll(entries, 2, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || entries[1].revents != 0) return false;
    if (entries[0].revents != 0) return true;
  }
}

// Whether stop() has written the wake pipe; the byte stays there, so this keeps answering yes.
bool was_woken(int wake_fd) {
  pollfd entry{wake_fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

// Reads until the request's line feed, the end of the stream, or the deadline.
std::string read_request(int fd, int wake_fd, Clock::time_point deadline) {
  std::string bytes;
  char chunk[4096];
  while (bytes.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN || !wait_for(fd, POLLIN, wake_fd, deadline)) {
      break;
    }
  }
  return bytes;
}

void write_reply(int fd, std::string_view reply, int wake_fd, Clock::time_point deadline) {
  while (!reply.empty()) {
    const ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (n > 0) {
      reply.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0 || errno != EAGAIN || !wait_for(fd, POLLOUT, wake_fd, deadline)) {
      return;
    }
  }
}

}  // namespace

std::expected<void, std::string> clear_ipc_socket_path() {
  const std::string path(IPC_SOCKET_PATH);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_failure("lstat"));
  }
  if (!S_ISSOCK(status.st_mode)) {
    return std::unexpected(path + " exists and is not a socket; not touching it");
  }
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return std::unexpected(os_failure("socket"));
  const sockaddr_un address = socket_address();
  const int connected =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int connect_error = errno;
  ::close(probe);
  // A full backlog (EAGAIN) still means somebody listens.
  if (connected == 0 || connect_error != ECONNREFUSED) {
    return std::unexpected(path + " has a live server; refusing to replace it");
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_failure("unlink"));
  return {};
}

std::expected<void, std::string> plant_stale_ipc_socket() {
  if (auto cleared = clear_ipc_socket_path(); !cleared) return cleared;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_failure("socket"));
  const sockaddr_un address = socket_address();
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const std::string failure = bound != 0 ? os_failure("bind") : std::string();
  ::close(fd);
  if (bound != 0) return std::unexpected(failure);
  return {};
}

std::expected<void, std::string> FakeIpcServer::start(std::vector<IpcServerStep> steps,
                                                      std::chrono::milliseconds lifetime) {
  if (thread_.joinable() || listen_fd_ >= 0) return std::unexpected("server already started");
  if (auto listening = listen_at_socket_path(); !listening) return listening;
  {
    const std::lock_guard lock(mutex_);
    received_.clear();
  }
  thread_ = std::thread(&FakeIpcServer::serve, this, std::move(steps), Clock::now() + lifetime);
  return {};
}

std::expected<void, std::string> FakeIpcServer::start_responding(IpcResponder respond) {
  if (thread_.joinable() || listen_fd_ >= 0) return std::unexpected("server already started");
  if (auto listening = listen_at_socket_path(); !listening) return listening;
  thread_ = std::thread([this, respond = std::move(respond)]() { serve_responding(respond); });
  return {};
}

std::expected<void, std::string> FakeIpcServer::listen_at_socket_path() {
  if (auto cleared = clear_ipc_socket_path(); !cleared) return cleared;
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return std::unexpected(os_failure("socket"));
  const sockaddr_un address = socket_address();
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string failure = os_failure("bind");
    ::close(listen_fd_);
    listen_fd_ = -1;
    return std::unexpected(failure);
  }
  struct stat status {};
  if (::lstat(std::string(IPC_SOCKET_PATH).c_str(), &status) == 0) socket_inode_ = status.st_ino;
  int wake[2];
  if (::listen(listen_fd_, 16) != 0) {
    const std::string failure = os_failure("listen");
    stop();
    return std::unexpected(failure);
  }
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const std::string failure = os_failure("pipe2");
    stop();
    return std::unexpected(failure);
  }
  wake_read_fd_ = wake[0];
  wake_write_fd_ = wake[1];
  return {};
}

void FakeIpcServer::serve_responding(const IpcResponder& respond) {
  for (;;) {
    // No lifetime here, so the wait is sliced only to stay simple; stop() wakes it at once.
    if (!wait_for(listen_fd_, POLLIN, wake_read_fd_, Clock::now() + RESPONDER_WAIT_SLICE)) {
      if (was_woken(wake_read_fd_)) return;
      continue;
    }
    const int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      // Out of descriptors, say: back off rather than spin, and keep serving.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        wait_for(-1, 0, wake_read_fd_, Clock::now() + RESPONDER_WAIT_SLICE);
        if (was_woken(wake_read_fd_)) return;
      }
      continue;
    }
    const std::string request =
        read_request(connection, wake_read_fd_, Clock::now() + REQUEST_READ_LIMIT);
    if (!request.empty()) {
      write_reply(connection, respond(request), wake_read_fd_, Clock::now() + REQUEST_READ_LIMIT);
    }
    ::close(connection);
  }
}

void FakeIpcServer::serve(std::vector<IpcServerStep> steps, Clock::time_point deadline) {
  serve_steps(steps, deadline);
  // Connections beyond the script are refused instead of waiting in the backlog.
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void FakeIpcServer::serve_steps(const std::vector<IpcServerStep>& steps,
                                Clock::time_point deadline) {
  for (const IpcServerStep& step : steps) {
    int connection = -1;
    while (connection < 0) {
      if (!wait_for(listen_fd_, POLLIN, wake_read_fd_, deadline)) return;
      connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return;
    }
    if (step.action == IpcServerAction::kCloseBeforeReading) {
      record({});
      ::close(connection);
      continue;
    }
    const Clock::time_point read_deadline = std::min(deadline, Clock::now() + REQUEST_READ_LIMIT);
    record(read_request(connection, wake_read_fd_, read_deadline));
    if (step.action == IpcServerAction::kAnswer) {
      write_reply(connection, step.reply, wake_read_fd_, deadline);
    } else if (step.action == IpcServerAction::kNeverAnswer) {
      wait_for(-1, 0, wake_read_fd_, deadline);
    }
    ::close(connection);
  }
}

void FakeIpcServer::record(std::string bytes) {
  const std::lock_guard lock(mutex_);
  received_.push_back(std::move(bytes));
}

void FakeIpcServer::stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!::write(wake_write_fd_, &byte, 1);
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_read_fd_, &wake_write_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  // Only the file this server made: a later server may already own the path.
  struct stat status {};
  const std::string path(IPC_SOCKET_PATH);
  if (socket_inode_ != 0 && ::lstat(path.c_str(), &status) == 0 && status.st_ino == socket_inode_) {
    ::unlink(path.c_str());
  }
  socket_inode_ = 0;
}

std::vector<std::string> FakeIpcServer::received() const {
  const std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace velquoran
