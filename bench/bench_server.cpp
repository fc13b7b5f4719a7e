// A loopback stand-in for the desktop client, fast enough for thousands of invocations in a
// row: an HTTP server that answers every POST at once, and optionally the IPC server at the
// fixed socket path, answering every action with the HTTP port. One thread, one connection at
// a time (the benchmark runs its clients one after another), every wait bounded, and the
// whole process ends by itself once its lifetime is over.
//
//   velquoran_bench_server [--lifetime SECONDS] [--list-mb N | --list-kb N] [--shape NAME] [--ipc]
//
// Prints the HTTP port and a line feed on standard output once both servers listen. The path
// "/api/v1/env/list" gets the generated list reply of N MB (or N KB), or a reply of that size
// and of one of the shapes of generate_shaped_reply; every other path a short
// reply.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ipc/ipc_exchange.h"
#include "reply_generator.h"

namespace velquoran {

namespace {

using Clock = std::chrono::steady_clock;

// A client that connected but sends nothing is dropped after this long.
constexpr int CONNECTION_WAIT_MS = 5000;
constexpr std::string_view LIST_PATH = "/api/v1/env/list";

struct Settings {
  int lifetime_seconds = 600;
  std::size_t list_bytes = std::size_t{64} << 20;
  std::string shape;  // empty: the list reply
  bool ipc = false;
};

struct Replies {
  std::string list_head;
  std::string list_body;
  std::string small_head;
  std::string small_body;
};

std::string head_for(std::size_t body_size) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body_size) + "\r\nconnection: close\r\n\r\n";
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view a, std::string_view b) {
  iovec parts[2] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()}};
  iovec* part = parts;
  int count = 2;
  while (count > 0) {
    if (part->iov_len == 0) {
      ++part;
      --count;
      continue;
    }
    const ssize_t n = ::writev(fd, part, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait_for(fd, POLLOUT, CONNECTION_WAIT_MS)) continue;
      return false;
    }
    std::size_t left = static_cast<std::size_t>(n);
    while (count > 0 && left >= part->iov_len) {
      left -= part->iov_len;
      ++part;
      --count;
    }
    if (count > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + left;
      part->iov_len -= left;
    }
  }
  return true;
}

// Reads one request: the head, then as many body bytes as its content-length says.
bool read_request(int fd, std::string& request) {
  char chunk[8192];
  std::size_t head_end = std::string::npos;
  std::size_t wanted = 0;
  for (;;) {
    if (head_end != std::string::npos && request.size() >= wanted) return true;
    if (!wait_for(fd, POLLIN, CONNECTION_WAIT_MS)) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    request.append(chunk, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = request.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::size_t length = 0;
      for (std::size_t i = 0; i < head_end;) {
        const std::size_t eol = request.find("\r\n", i);
        std::string line = request.substr(i, eol - i);
        for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.starts_with("content-length:")) length = std::strtoull(line.c_str() + 15, 0, 10);
        i = eol + 2;
      }
      wanted = head_end + 4 + length;
    }
  }
}

void serve_http(int fd, const Replies& replies) {
  std::string request;
  if (!read_request(fd, request)) return;
  const std::size_t line_end = request.find("\r\n");
  const std::string_view line = std::string_view(request).substr(0, line_end);
  const bool wants_list =
      line.find(std::string(" ") + std::string(LIST_PATH) + " ") != std::string_view::npos;
  if (wants_list) {
    write_all(fd, replies.list_head, replies.list_body);
  } else {
    write_all(fd, replies.small_head, replies.small_body);
  }
  ::shutdown(fd, SHUT_WR);
}

void serve_ipc(int fd, const std::string& answer) {
  std::string request;
  char chunk[256];
  while (request.find('\n') == std::string::npos) {
    if (!wait_for(fd, POLLIN, CONNECTION_WAIT_MS)) return;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    request.append(chunk, static_cast<std::size_t>(n));
  }
  write_all(fd, answer, "");
}

int listen_tcp(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Takes the socket path over only when nothing lives there or a dead socket was left behind.
int listen_ipc() {
  struct stat status {};
  if (::lstat(IPC_SOCKET_PATH.data(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) return -1;
    ::unlink(IPC_SOCKET_PATH.data());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, IPC_SOCKET_PATH.data(), IPC_SOCKET_PATH.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool read_settings(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--ipc") {
      settings.ipc = true;
    } else if (a == "--lifetime" && i + 1 < argc) {
      settings.lifetime_seconds = std::atoi(argv[++i]);
    } else if (a == "--list-mb" && i + 1 < argc) {
      settings.list_bytes = static_cast<std::size_t>(std::atoll(argv[++i])) << 20;
    } else if (a == "--shape" && i + 1 < argc) {
      settings.shape = argv[++i];
    } else if (a == "--list-kb" && i + 1 < argc) {
      settings.list_bytes = static_cast<std::size_t>(std::atoll(argv[++i])) << 10;
    } else {
      return false;
    }
  }
  return settings.lifetime_seconds > 0;
}

}  // namespace

}  // namespace velquoran

int main(int argc, char** argv) {
  using namespace velquoran;
  Settings settings;
  if (!read_settings(argc, argv, settings)) {
    std::fprintf(
        stderr,
        "usage: %s [--lifetime SECONDS] [--list-mb N | --list-kb N] [--shape NAME] [--ipc]\n",
        argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Termination arrives as a readable descriptor, so the loop can remove the socket file.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);

  Replies replies;
  replies.list_body = settings.shape.empty()
                          ? generate_list_reply(settings.list_bytes)
                          : generate_shaped_reply(settings.shape, settings.list_bytes);
  if (replies.list_body.empty()) {
    std::fprintf(stderr, "unknown shape: %s\n", settings.shape.c_str());
    return 2;
  }
  replies.list_head = head_for(replies.list_body.size());
  replies.small_body = small_start_reply();
  replies.small_head = head_for(replies.small_body.size());

  std::uint16_t port = 0;
  const int http_fd = listen_tcp(port);
  if (http_fd < 0) {
    std::perror("listening on 127.0.0.1");
    return 1;
  }
  int ipc_fd = -1;
  if (settings.ipc) {
    ipc_fd = listen_ipc();
    if (ipc_fd < 0) {
      std::fprintf(stderr, "cannot listen on %s\n", IPC_SOCKET_PATH.data());
      return 1;
    }
  }
  const std::string ipc_answer = "{\"port\":" + std::to_string(port) + "}\n";
  std::printf("%u\n", port);
  std::fflush(stdout);

  const Clock::time_point end = Clock::now() + std::chrono::seconds(settings.lifetime_seconds);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd entries[3] = {{http_fd, POLLIN, 0}, {ipc_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    const int ready = ::poll(entries, 3, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (entries[2].revents != 0) break;
    if (entries[0].revents & POLLIN) {
      const int fd = ::accept4(http_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        serve_http(fd, replies);
        ::close(fd);
      }
    }
    if (ipc_fd >= 0 && (entries[1].revents & POLLIN)) {
      const int fd = ::accept4(ipc_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        serve_ipc(fd, ipc_answer);
        ::close(fd);
      }
    }
  }
  if (ipc_fd >= 0) {
    ::close(ipc_fd);
    ::unlink(IPC_SOCKET_PATH.data());
  }
  ::close(http_fd);
  return 0;
}
