#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"

namespace velquoran {

// Replies and input larger than the memory the process may use end the run with a message and
// status 2, not with an abort. The limit is set on address space, which the sanitizer build
// reserves by terabytes, so this runs against the release build only.

namespace {

using namespace std::chrono_literals;

constexpr rlim_t ADDRESS_SPACE_LIMIT = rlim_t{192} << 20;

// Answers one connection with `prefix`, then with filler bytes until the client hangs up or
// `filler_bytes` have gone.
struct StreamingHttpServer {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  StreamingHttpServer(std::string prefix, std::size_t filler_bytes) {
    const std::uint16_t bound = bind_to_loopback(listener);
    if (bound == 0 || ::listen(listener, 4) != 0) return;
    port = bound;
    thread = std::thread([this, prefix = std::move(prefix), filler_bytes] {
      pollfd waiting{.fd = listener, .events = POLLIN, .revents = 0};
      if (::poll(&waiting, 1, 30000) != 1) return;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      const timeval limit{.tv_sec = 10, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      bool open = true;
      for (std::string_view pending = prefix; open && !pending.empty();) {
        const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        open = n > 0;
        if (open) pending.remove_prefix(static_cast<std::size_t>(n));
      }
      const std::vector<char> chunk(1 << 20, 'x');
      for (std::size_t sent = 0; open && !stop && sent < filler_bytes;) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        open = n > 0;
        if (open) sent += static_cast<std::size_t>(n);
      }
      // Held open until the client is done, so that the end of the stream ends nothing early.
      char discard[4096];
      while (open && !stop && ::recv(fd, discard, sizeof discard, 0) > 0) {
      }
      ::close(fd);
    });
  }
  ~StreamingHttpServer() {
    stop = true;
    ::shutdown(listener, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(listener);
  }
};

struct LimitedRun {
  std::string err;
  int exit_status = -1;
  int signal = 0;
};

// Runs the binary with its address space limited, standard input read from `stdin_path`;
// standard output goes to /dev/null.
LimitedRun run_with_address_space_limit(std::vector<std::string> arguments,
                                        const std::string& stdin_path = "/dev/null") {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv_text = {VELQUORAN_CLI_PATH};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};

  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit limit{ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT};
    const int null_fd = ::open("/dev/null", O_WRONLY);
    const int in_fd = ::open(stdin_path.c_str(), O_RDONLY);
    if (::setrlimit(RLIMIT_AS, &limit) != 0 || null_fd < 0 || in_fd < 0 || ::dup2(in_fd, 0) < 0 ||
        ::dup2(null_fd, 1) < 0 || ::dup2(err_pipe[1], 2) < 0) {
      ::_exit(125);
    }
    ::execve(VELQUORAN_CLI_PATH, argv.data(), envp);
    ::_exit(126);
  }
  ::close(err_pipe[1]);
  LimitedRun run;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{.fd = err_pipe[0], .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    const ssize_t n = ::read(err_pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.err.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

TEST(MemoryExhaustionE2E, InputBeyondTheMemoryLimitIsAnErrorNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build cannot run under an address-space limit";
#endif
  // A reply body without end: the transport reports the body it could not hold.
  {
    StreamingHttpServer server("HTTP/1.0 200 OK\r\n\r\n", std::size_t{2} << 30);
    ASSERT_NE(server.port, 0);
    const LimitedRun run =
        run_with_address_space_limit({"-p", std::to_string(server.port), "start-browser"});
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "读取响应失败: error decoding response body\n");
    EXPECT_EQ(run.exit_status, 2);
  }
  // Standard input larger than the limit (a sparse file, so it costs no disk): the run ends
  // with the message of the last resort.
  {
    char path[] = "/tmp/velquoran-big-stdin-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const bool sized = ::ftruncate(fd, static_cast<off_t>(2 * ADDRESS_SPACE_LIMIT)) == 0;
    ::close(fd);
    const LimitedRun run =
        sized ? run_with_address_space_limit({"-p", "1", "start-browser", "--json-stdin"}, path)
              : LimitedRun{};
    ::unlink(path);
    ASSERT_TRUE(sized);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "内存不足\n");
    EXPECT_EQ(run.exit_status, 2);
  }
}

}  // namespace

}  // namespace velquoran
