/*
 * Accepts connections on a thread of its own and hands each to the handler, either on that same
 * thread or on one worker thread per connection. start() opens a pipe whose read end serves as the
 * stop signal for the waits and the handlers. stop() writes one byte that nothing here reads, so
 * the signal stays raised for every thread, then joins them all before it closes the pipe.
 */
#include "loopback/connection_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include "common/console.h"

namespace velquoran {

namespace {

// After a failed accept that is not about one connection (out of descriptors, say): wait
// this long before the next try instead of spinning.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};

// Owns fd and closes it after the handler returns or throws. An exception leaving a worker thread
// would end the whole process.
void run_handler(const ConnectionHandler& handler, int fd, const StopSignal& stop) {
  try {
    handler(fd, stop);
  } catch (const std::exception&) {
    // One connection's failure (out of memory for its reply, say) ends that connection only.
  }
  ::close(fd);
}

}  // namespace

std::expected<void, std::string> ConnectionServer::start(ListeningSocket listener,
                                                         ServeSettings settings,
                                                         ConnectionHandler handler) {
  if (accept_thread_.joinable() || stop_read_fd_ >= 0) {
    return std::unexpected("server already started");
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected("pipe2: " + describe_os_error(errno));
  }
  stop_read_fd_ = pipe_fds[0];
  stop_write_fd_ = pipe_fds[1];
  listener_ = std::move(listener);
  settings_ = settings;
  handler_ = std::move(handler);
  // Started last, because accept_loop reads the members set above.
  accept_thread_ = std::thread(&ConnectionServer::accept_loop, this);
  return {};
}

void ConnectionServer::stop() {
  if (stop_write_fd_ >= 0) {
    const char byte = 0;
    (void)!::write(stop_write_fd_, &byte, 1);
  }
  // The accept thread adds to workers_ without a lock, so it has to be finished before the list is
  // walked.
  if (accept_thread_.joinable()) accept_thread_.join();
  for (Worker& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  workers_.clear();
  listener_ = ListeningSocket();
  for (int* fd : {&stop_read_fd_, &stop_write_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void ConnectionServer::accept_loop() {
  const StopSignal stop{stop_read_fd_};
  std::size_t accepted = 0;
  while (!settings_.connection_limit || accepted < *settings_.connection_limit) {
    if (wait_ready_or_stop(listener_.fd, POLLIN, settings_.accept_until, stop) !=
        Readiness::kReady) {
      break;
    }
    const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      const Deadline backoff = std::chrono::steady_clock::now() + ACCEPT_BACKOFF;
      // With no descriptor to watch, only the stop signal or the deadline ends this wait.
      if (wait_ready_or_stop(-1, 0, backoff, stop) == Readiness::kStopped) break;
      continue;
    }
    ++accepted;
    dispatch(fd);
  }
  if (settings_.refuse_when_done) stop_listening(listener_);
}

void ConnectionServer::dispatch(int fd) {
  const StopSignal stop{stop_read_fd_};
  if (settings_.serving == Serving::kOneAtATime) {
    run_handler(handler_, fd, stop);
    return;
  }
  // Finished workers are removed first so that they don't count towards the limit.
  reap_finished_workers();
  if (workers_.size() >= settings_.max_open_connections) {
    ::close(fd);
    return;
  }
  // The thread keeps a reference to this entry, so the entry must stay in place until the thread
  // is joined.
  Worker& worker = workers_.emplace_back();
  try {
    worker.thread = std::thread([this, fd, stop, &worker] {
      run_handler(handler_, fd, stop);
      worker.done = true;
    });
  } catch (const std::system_error&) {
    // No thread to be had: this connection goes unanswered, the next may fare better.
    workers_.pop_back();
    ::close(fd);
  }
}

void ConnectionServer::reap_finished_workers() {
  for (auto at = workers_.begin(); at != workers_.end();) {
    if (at->done) {
      // Needed even though the handler is done: destroying a thread that was not joined ends the
      // process.
      at->thread.join();
      at = workers_.erase(at);
    } else {
      ++at;
    }
  }
}

}  // namespace velquoran
