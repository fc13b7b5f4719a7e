/*
 * Runs a scripted Unix-socket server for tests and prepares the socket path it uses. start() stops
 * any earlier run, takes the path, loads the script and hands the listener to server_, which calls
 * serve() for one connection at a time. serve() takes the next step, records what the client sent
 * and then answers, closes or waits. The script, index and deadline are set only while no serving
 * thread runs, so mutex_ guards just the recorded bytes, which the test may read at any time.
 */
#include "support/fake_ipc_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/console.h"
#include "ipc/ipc_channel.h"

namespace velquoran {

namespace {

using Clock = std::chrono::steady_clock;

// How long one connection may take to send its request line.
constexpr std::chrono::milliseconds REQUEST_READ_LIMIT{3000};
constexpr std::size_t REQUEST_LINE_LIMIT = 1 << 20;

}  // namespace

std::expected<void, std::string> clear_ipc_socket_path() {
  return clear_unix_socket_path(IPC_SOCKET_PATH);
}

std::expected<void, std::string> plant_stale_ipc_socket() {
  if (auto cleared = clear_ipc_socket_path(); !cleared) return cleared;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + describe_os_error(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Only the path's own characters are copied; the zeroed address supplies the NUL after them.
  std::memcpy(address.sun_path, IPC_SOCKET_PATH.data(), IPC_SOCKET_PATH.size());
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // The text is built before close(), which may overwrite errno. Closing does not unlink the bound
  // file, and that leaves the stale socket.
  const std::string failure = bound != 0 ? "bind: " + describe_os_error(errno) : std::string();
  ::close(fd);
  if (bound != 0) return std::unexpected(failure);
  return {};
}

std::expected<void, std::string> FakeIpcServer::start(std::vector<IpcServerStep> steps,
                                                      std::chrono::milliseconds lifetime) {
  // The old thread must be gone first: serve() reads steps_, next_ and deadline_ without a lock.
  server_.stop();
  auto listener = listen_on_unix_socket(IPC_SOCKET_PATH, 16);
  if (!listener) return std::unexpected(listener.error());
  {
    const std::lock_guard lock(mutex_);
    received_.clear();
  }
  steps_ = std::move(steps);
  next_ = 0;
  deadline_ = Clock::now() + lifetime;
  // Connections beyond the script are refused instead of waiting in the backlog.
  const ServeSettings settings{.serving = Serving::kOneAtATime,
                               .connection_limit = steps_.size(),
                               .accept_until = deadline_,
                               .refuse_when_done = true};
  return server_.start(std::move(*listener), settings,
                       [this](int fd, const StopSignal& stop) { serve(fd, stop); });
}

void FakeIpcServer::serve(int fd, const StopSignal& stop) {
  // The index stays in range because connection_limit equals the number of steps.
  const IpcServerStep& step = steps_[next_++];
  if (step.action == IpcServerAction::kCloseBeforeReading) {
    record({});
    return;
  }
  const Deadline read_deadline = std::min(deadline_, Clock::now() + REQUEST_READ_LIMIT);
  record(read_line(fd, REQUEST_LINE_LIMIT, read_deadline, stop));
  if (step.action == IpcServerAction::kAnswer) {
    // With a 500 ms pause and 200 ms of lifetime left, the wait lasts 200 ms.
    const Deadline paused = std::min(Clock::now() + step.pause, deadline_);
    if (step.pause.count() > 0 && wait_ready_or_stop(-1, 0, paused, stop) == Readiness::kStopped) {
      return;
    }
    send_all(fd, step.reply, deadline_, stop);
  } else if (step.action == IpcServerAction::kNeverAnswer) {
    wait_ready_or_stop(-1, 0, deadline_, stop);
  }
}

void FakeIpcServer::record(std::string bytes) {
  const std::lock_guard lock(mutex_);
  received_.push_back(std::move(bytes));
}

void FakeIpcServer::stop() {
  server_.stop();
}

std::vector<std::string> FakeIpcServer::received() const {
  const std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace velquoran
