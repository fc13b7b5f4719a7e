#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <thread>

#include "common/deadline.h"
#include "loopback/loopback_socket.h"

namespace velquoran {

// An accept loop on a thread of its own that hands every connection to a handler and closes
// it once the handler returns. stop() ends the loop and every handler at once: each gets the
// stop signal, which all the waits of loopback_socket.h and http_request.h obey.

enum class Serving {
  kOneAtATime,    // on the accept thread, in order of arrival
  kConcurrently,  // a thread per connection, so that a slow or idle client delays nobody
};

struct ServeSettings {
  Serving serving = Serving::kConcurrently;
  // With kConcurrently: a connection beyond this many open ones is closed at once.
  std::size_t max_open_connections = 512;
  std::optional<std::size_t> connection_limit;  // accept this many, then no more
  Deadline accept_until;                        // accept nothing after this
  bool refuse_when_done = false;                // stop listening once no more will be accepted
};

// Serves one accepted connection (non-blocking); the server closes it afterwards.
using ConnectionHandler = std::function<void(int fd, const StopSignal& stop)>;

struct ConnectionServer {
  ConnectionServer() = default;
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;
  ~ConnectionServer() { stop(); }

  // Takes the listener over and starts the accept loop. Fails when already started.
  std::expected<void, std::string> start(ListeningSocket listener, ServeSettings settings,
                                         ConnectionHandler handler);

  // Signals stop, waits for the accept loop and every handler, and closes the listener.
  // Safe to call more than once.
  void stop();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void dispatch(int fd);
  void reap_finished_workers();

  ListeningSocket listener_;
  ServeSettings settings_;
  ConnectionHandler handler_;
  int stop_read_fd_ = -1;
  int stop_write_fd_ = -1;
  std::thread accept_thread_;
  std::list<Worker> workers_;  // touched by the accept thread, and by stop() after it ended
};

}  // namespace velquoran
