#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_exchange.h"

namespace velquoran {

namespace {

using namespace std::chrono_literals;

// A server on a socket path of its own that answers one connection with an endless stream
// (up to `give_up_after` bytes, then it holds the connection open) and counts what it
// managed to send before the client hung up.
struct StreamingIpcServer {
  std::string path = "/tmp/velquoran-reply-limit-" + std::to_string(::getpid());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  explicit StreamingIpcServer(std::size_t give_up_after) {
    ::unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
      return;
    }
    thread = std::thread([this, give_up_after] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      const timeval limit{.tv_sec = 10, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      const std::vector<char> chunk(1 << 20, ' ');
      while (!stop && sent < give_up_after) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      while (!stop) std::this_thread::sleep_for(20ms);
      ::close(fd);
    });
  }
  ~StreamingIpcServer() {
    stop = true;
    ::shutdown(listener, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(listener);
    ::unlink(path.c_str());
  }
};

// Within the time bound a local server could otherwise stream gigabytes into memory.
TEST(IpcReplyLimit, EndlessReplyIsCutOffAtTheLimit) {
  const std::size_t give_up_after = 4 * IPC_REPLY_LIMIT;
  StreamingIpcServer server(give_up_after);
  ASSERT_TRUE(server.thread.joinable()) << "cannot listen at " << server.path;

  // The bound is far beyond the time the limit takes to reach, so only the limit can end the
  // exchange before the server stops streaming.
  EXPECT_EQ(send_action_at(server.path, "getPort", 60s), std::nullopt);
  EXPECT_LT(server.sent.load(), give_up_after) << "the client read on past the limit";
}

}  // namespace

}  // namespace velquoran
