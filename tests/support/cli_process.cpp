#include "support/cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

namespace velquoran {

namespace {

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Starts from a fixed list instead of the caller's environment, so settings of the machine running
// the tests cannot change the result. The test's own entries go last.
std::vector<std::string> clean_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  // Sanitizer settings pass through so a debug build reports the same way under test.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Best effort: without it, a peak read afterwards may be this process's.
void reset_peak_resident_memory() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, "5", 1);
  ::close(fd);
}

// A pseudo-terminal whose far side passes bytes as they are written; returns both sides,
// close-on-exec.
std::pair<int, int> open_raw_terminal() {
  int near = -1, far = -1;
  if (::openpty(&near, &far, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  termios settings{};
  ::tcgetattr(far, &settings);
  ::cfmakeraw(&settings);
  ::tcsetattr(far, TCSANOW, &settings);
  for (const int fd : {near, far}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return {near, far};
}

}  // namespace

CliResult run_cli_process(std::vector<std::string> arguments) {
  return run_cli_process(CliInvocation{.arguments = std::move(arguments)});
}

CliResult run_cli_process(const CliInvocation& invocation) {
  // A child that exits without reading its input must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Closed before the child starts, so that its very first write finds no reader.
  if (invocation.stdout_kind != StdoutKind::kPipe) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  // The flag belongs to the pipe's open file, which the child shares.
  if (invocation.stdout_kind == StdoutKind::kPipe && invocation.stdout_nonblocking) {
    set_nonblocking(out_pipe[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int terminal_fd = -1;
  switch (invocation.stdin_kind) {
    case StdinKind::kDevNull:
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case StdinKind::kClosed:
      posix_spawn_file_actions_addclose(&actions, 0);
      break;
    case StdinKind::kData:
      if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
      break;
    case StdinKind::kTerminal: {
      terminal_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (terminal_fd < 0 || ::grantpt(terminal_fd) != 0 || ::unlockpt(terminal_fd) != 0) {
        throw std::runtime_error("no pseudo-terminal");
      }
      posix_spawn_file_actions_addopen(&actions, 0, ::ptsname(terminal_fd), O_RDWR | O_NOCTTY, 0);
      break;
    }
  }
  int output_terminal = -1, output_terminal_far = -1;
  if (invocation.stdout_kind == StdoutKind::kClosed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (invocation.stdout_kind == StdoutKind::kTerminal) {
    std::tie(output_terminal, output_terminal_far) = open_raw_terminal();
    posix_spawn_file_actions_adddup2(&actions, output_terminal_far, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> argv_text = {invocation.program};
  argv_text.insert(argv_text.end(), invocation.arguments.begin(), invocation.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = clean_environment(invocation.environment);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child starts in this process's memory and the system counts that memory's peak as the
  // child's own from its start: after a test that held a large buffer, every later child would
  // seem to have used as much. Setting the peak back to what is resident now leaves the child
  // its own peak (at least what this process holds at the moment, a few megabytes).
  reset_peak_resident_memory();
  pid_t pid;
  const int spawned =
      ::posix_spawn(&pid, invocation.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The terminal reads as ended (EIO) once the child and everything it started have closed it.
  if (output_terminal_far >= 0) ::close(output_terminal_far);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed");

  CliResult result;
  std::string_view pending_stdin = invocation.stdin_data;
  int in_fd = in_pipe[1];
  if (in_fd >= 0) {
    set_nonblocking(in_fd);
    if (pending_stdin.empty()) {
      ::close(in_fd);
      in_fd = -1;
    }
  }
  int out_fd = output_terminal >= 0 ? output_terminal : out_pipe[0], err_fd = err_pipe[0];
  const auto deadline = std::chrono::steady_clock::now() + invocation.time_limit;
  char buffer[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        (k == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        if (k == 0) std::this_thread::sleep_for(invocation.stdout_read_pause);
      } else if (n == 0 || errno != EAGAIN) {
        if (k == 0) result.stdout_pipe_bytes = ::fcntl(fds[k].fd, F_GETPIPE_SZ);
        ::close(fds[k].fd);
        (k == 0 ? out_fd : err_fd) = -1;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(in_fd, pending_stdin.data(), pending_stdin.size());
      if (n > 0) pending_stdin.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN) pending_stdin = {};
      if (pending_stdin.empty()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  if (in_fd >= 0) ::close(in_fd);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  result.peak_memory_kb = usage.ru_maxrss;
  if (terminal_fd >= 0) ::close(terminal_fd);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace velquoran
