#include "ipc/ipc_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/deadline.h"
#include "common/owned_descriptor.h"
#include "ipc/ipc_exchange.h"
#include "ipc/ipc_reply.h"

namespace velquoran {

namespace {

using Clock = std::chrono::steady_clock;

// A blocking connect whose wait for a busy listener is cut off by the send time-out, which
// the kernel applies to connecting a Unix-domain stream socket.
bool connect_before(int fd, const sockaddr_un& address, Clock::time_point deadline) {
  for (;;) {
    const int left = poll_milliseconds_left(deadline);
    if (left == 0) return false;
    const timeval limit{.tv_sec = left / 1000, .tv_usec = (left % 1000) * 1000};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return true;
    }
    if (errno == EISCONN) return true;
    if (errno != EINTR) return false;
  }
}

// The path lies in a directory that every local user may write to, so anybody could put a
// listener there and collect the Local API key sent to the port it names. Only a server
// running as this user or as root is believed.
bool peer_is_trusted(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    return false;
  }
  return peer.uid == ::geteuid() || peer.uid == 0;
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_ready(fd, POLLOUT, deadline) != WaitResult::kReady) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<std::string> read_to_end(int fd, Clock::time_point deadline) {
  std::string received;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > IPC_REPLY_LIMIT - received.size()) return std::nullopt;
      received.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return received;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (wait_ready(fd, POLLIN, deadline) != WaitResult::kReady) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<IpcReply> send_action_at(std::string_view socket_path, std::string_view action,
                                       std::chrono::milliseconds time_limit) {
  const Clock::time_point deadline = Clock::now() + time_limit;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());

  // Closed on every way out of the exchange.
  const OwnedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::nullopt;
  if (!connect_before(socket.get(), address, deadline)) return std::nullopt;
  if (!peer_is_trusted(socket.get())) return std::nullopt;
  // From here on each send and receive is non-blocking by itself, which spares switching the
  // socket over (two system calls).

  // The line feed ends the request; the sending side stays open, as the server expects.
  const std::string request = std::string(R"({"action":")") + std::string(action) + "\"}\n";
  if (!send_all(socket.get(), request, deadline)) return std::nullopt;

  const std::optional<std::string> received = read_to_end(socket.get(), deadline);
  if (!received) return std::nullopt;
  return decode_ipc_reply(*received);
}

std::optional<IpcReply> send_action(std::string_view action) {
  return send_action_at(IPC_SOCKET_PATH, action, IPC_EXCHANGE_TIME_LIMIT);
}

}  // namespace velquoran
