#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/deadline.h"

namespace velquoran {

// Sockets for servers that only this machine may reach: TCP on 127.0.0.1 and Unix-domain
// sockets at a filesystem path. Every descriptor is non-blocking and close-on-exec, and every
// wait has a deadline and gives way to a stop request.

// Readable once the server that hands it out has been asked to stop; fd -1 never fires.
struct StopSignal {
  int fd = -1;

  bool requested() const;
};

// 127.0.0.1:`port` (0 leaves the port to the system).
sockaddr_in loopback_address(std::uint16_t port);

// A listening socket; closing it removes the socket file it made, and nothing else.
struct ListeningSocket {
  int fd = -1;
  std::uint16_t port = 0;  // TCP: the port actually listened on
  std::string path;        // Unix: the socket file
  ino_t inode = 0;         // Unix: the file this socket made (an inode number is soon reused,
  timespec changed{};      // so its change time tells it apart from a later file)

  ListeningSocket() = default;
  ListeningSocket(ListeningSocket&& other) noexcept;
  ListeningSocket& operator=(ListeningSocket&& other) noexcept;
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  ~ListeningSocket();
};

// Listens on 127.0.0.1 only. A restarted server gets its usual port back at once
// (SO_REUSEADDR). The error says why, with the address.
std::expected<ListeningSocket, std::string> listen_on_loopback(std::uint16_t port, int backlog);

// Listens at `path` after clear_unix_socket_path.
std::expected<ListeningSocket, std::string> listen_on_unix_socket(std::string_view path,
                                                                  int backlog);

// Leaves `path` free. Fails, touching nothing, when a live server listens there or the path
// holds something other than a socket; a socket nobody listens on is removed.
std::expected<void, std::string> clear_unix_socket_path(std::string_view path);

// Stops accepting: connections are refused from now on, while the socket file stays until
// the ListeningSocket goes.
void stop_listening(ListeningSocket& socket);

enum class Readiness { kReady, kTimedOut, kStopped, kFailed };

// Waits until `fd` is ready for `events`, the deadline passes or a stop is requested; with
// fd -1 only the deadline and the stop end the wait.
Readiness wait_ready_or_stop(int fd, short events, const Deadline& deadline,
                             const StopSignal& stop);

// Sends every byte of the parts in order; false when the peer went away, the deadline passed
// or a stop was requested first.
bool send_all(int fd, std::span<const std::string_view> parts, const Deadline& deadline,
              const StopSignal& stop);
bool send_all(int fd, std::string_view bytes, const Deadline& deadline, const StopSignal& stop);

// Holds the connection until the deadline; false when the peer closed or a stop was requested
// first. What the peer sends meanwhile is read and dropped.
bool hold_while_connected(int fd, const Deadline& deadline, const StopSignal& stop);

// Reads up to and including the first line feed, or what came before the peer closed, the
// deadline passed, a stop was requested or `max_bytes` arrived.
std::string read_line(int fd, std::size_t max_bytes, const Deadline& deadline,
                      const StopSignal& stop);

}  // namespace velquoran
