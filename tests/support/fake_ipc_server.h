#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "loopback/connection_server.h"

namespace velquoran {

// A stand-in for the desktop client's CLI IPC Server at IPC_SOCKET_PATH, served from a thread
// of the test process. It follows a script of one step per accepted connection and records
// what each connection sent. Every wait is bounded: it stops by itself after the last step or
// once its lifetime is over, and stop() ends it at once.

enum class IpcServerAction {
  kAnswer,               // read the request line, write `reply`, close
  kCloseBeforeReading,   // close right after accepting
  kCloseWithoutWriting,  // read the request line, close without writing
  kNeverAnswer,          // read the request line, then hold the connection open until stopped
};

struct IpcServerStep {
  IpcServerAction action = IpcServerAction::kAnswer;
  // Written byte for byte with kAnswer: no line feed is added.
  std::string reply;
  // With kAnswer, how long to hold the reply back; stop() cuts it short.
  std::chrono::milliseconds pause{0};
};

inline IpcServerStep answer_with(std::string reply) {
  return {IpcServerAction::kAnswer, std::move(reply)};
}

inline constexpr std::chrono::milliseconds FAKE_IPC_SERVER_LIFETIME{10000};

// Leaves IPC_SOCKET_PATH free. Fails, touching nothing, when a live server listens there or
// the path holds something other than a socket; a socket nobody listens on is removed.
std::expected<void, std::string> clear_ipc_socket_path();

// Leaves a socket file at IPC_SOCKET_PATH that nobody listens on, as a crashed server would.
std::expected<void, std::string> plant_stale_ipc_socket();

class FakeIpcServer {
 public:
  FakeIpcServer() = default;
  FakeIpcServer(const FakeIpcServer&) = delete;
  FakeIpcServer& operator=(const FakeIpcServer&) = delete;
  ~FakeIpcServer() { stop(); }

  // Starts listening at IPC_SOCKET_PATH (after clear_ipc_socket_path) and serves one
  // connection per step, in order, forgetting what an earlier start recorded (a server still
  // running is stopped first). After the last step it stops listening, so further connections
  // are refused.
  std::expected<void, std::string> start(
      std::vector<IpcServerStep> steps,
      std::chrono::milliseconds lifetime = FAKE_IPC_SERVER_LIFETIME);

  // Ends the serving thread, closes any connection still held and removes the socket file it
  // made. Safe to call more than once.
  void stop();

  // The bytes read from each accepted connection, in order of acceptance. A connection is
  // recorded before the server closes it, so the list is complete for every exchange the
  // client has seen end; after stop() it is complete.
  std::vector<std::string> received() const;

 private:
  void serve(int fd, const StopSignal& stop);
  void record(std::string bytes);

  std::vector<IpcServerStep> steps_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t next_ = 0;  // the step for the next connection
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  ConnectionServer server_;
};

}  // namespace velquoran
