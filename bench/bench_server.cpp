// A loopback stand-in for the desktop client, fast enough for thousands of invocations in a
// row: an HTTP server that answers every POST at once, and optionally the IPC server at the
// fixed socket path, answering every action with the HTTP port. It serves on the loopback
// server library, one connection at a time on each socket (the benchmark runs its clients one
// after another), every wait bounded, and the whole process ends by itself once its lifetime
// is over.
//
//   velquoran_bench_server [--lifetime SECONDS] [--list-mb N | --list-kb N] [--shape NAME] [--ipc]
//
// Prints the HTTP port and a line feed on standard output once both servers listen. The path
// "/api/v1/env/list" gets the generated list reply of N MB (or N KB), or a reply of that size
// and of one of the shapes of generate_shaped_reply, or with "--shape escaped" the escape-heavy
// list of generate_escaped_reply; every other path a short reply.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/ipc_exchange.h"
#include "loopback/connection_server.h"
#include "loopback/http_request.h"
#include "reply_generator.h"

namespace velquoran {

namespace {

using Clock = std::chrono::steady_clock;

// A client that connected but sends nothing is dropped after this long.
constexpr std::chrono::milliseconds CONNECTION_WAIT{5000};
// The large reply to a client that reads it slowly, pretty-printing as it goes.
constexpr std::chrono::seconds REPLY_SEND_LIMIT{300};
constexpr std::string_view LIST_PATH = "/api/v1/env/list";
constexpr int LISTEN_BACKLOG = 128;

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

void serve_http(int fd, const StopSignal& stop, const Replies& replies) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const HttpRequestRead read =
      read_http_request(fd, HttpRequestLimits{}, false, Clock::now() + CONNECTION_WAIT, stop);
  if (!read.request) return;
  const bool wants_list = read.request->target == LIST_PATH;
  const std::string_view parts[] = {wants_list ? replies.list_head : replies.small_head,
                                    wants_list ? replies.list_body : replies.small_body};
  if (send_all(fd, parts, Clock::now() + REPLY_SEND_LIMIT, stop)) ::shutdown(fd, SHUT_WR);
}

void serve_ipc(int fd, const StopSignal& stop, const std::string& answer) {
  const Deadline until = Clock::now() + CONNECTION_WAIT;
  const std::string request = read_line(fd, 4096, until, stop);
  if (request.find('\n') != std::string::npos) send_all(fd, answer, until, stop);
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
  if (settings.shape.empty()) {
    replies.list_body = generate_list_reply(settings.list_bytes);
  } else if (settings.shape == "escaped") {
    replies.list_body = generate_escaped_reply(settings.list_bytes);
  } else {
    replies.list_body = generate_shaped_reply(settings.shape, settings.list_bytes);
  }
  if (replies.list_body.empty()) {
    std::fprintf(stderr, "unknown shape: %s\n", settings.shape.c_str());
    return 2;
  }
  replies.list_head = head_for(replies.list_body.size());
  replies.small_body = small_start_reply();
  replies.small_head = head_for(replies.small_body.size());

  auto http_listener = listen_on_loopback(0, LISTEN_BACKLOG);
  if (!http_listener) {
    std::fprintf(stderr, "%s\n", http_listener.error().c_str());
    return 1;
  }
  const std::uint16_t port = http_listener->port;
  const std::string ipc_answer = "{\"port\":" + std::to_string(port) + "}\n";
  // One connection at a time on each: the benchmark runs its clients one after another.
  const ServeSettings one_at_a_time{.serving = Serving::kOneAtATime};
  ConnectionServer http;
  ConnectionServer ipc;
  if (auto started =
          http.start(std::move(*http_listener), one_at_a_time,
                     [&replies](int fd, const StopSignal& stop) { serve_http(fd, stop, replies); });
      !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  if (settings.ipc) {
    auto ipc_listener = listen_on_unix_socket(IPC_SOCKET_PATH, LISTEN_BACKLOG);
    if (!ipc_listener) {
      std::fprintf(stderr, "cannot listen on %s: %s\n", IPC_SOCKET_PATH.data(),
                   ipc_listener.error().c_str());
      return 1;
    }
    if (auto started = ipc.start(
            std::move(*ipc_listener), one_at_a_time,
            [&ipc_answer](int fd, const StopSignal& stop) { serve_ipc(fd, stop, ipc_answer); });
        !started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      return 1;
    }
  }
  std::printf("%u\n", port);
  std::fflush(stdout);

  // The servers stop (and the socket file goes) on a stop signal or at the end of the lifetime.
  const Deadline end = Clock::now() + std::chrono::seconds(settings.lifetime_seconds);
  (void)wait_ready_or_stop(signal_fd, POLLIN, end, StopSignal{});
  http.stop();
  ipc.stop();
  return 0;
}
