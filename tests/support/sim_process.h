#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/cli_process.h"

namespace velquoran {

// The built velquoran-sim as a child of the test, with a clean environment; it stops by itself
// after five minutes whatever happens to the test, and gets SIGTERM when the test dies.

struct SimProcess {
  pid_t pid = -1;
  std::string log_path;  // its standard output and error
  std::uint16_t port = 0;
};

// Starts it with "--port 0 --exit-after 300" and `extra_arguments`, without waiting.
std::expected<SimProcess, std::string> spawn_sim(std::vector<std::string> extra_arguments);

// spawn_sim, then waits until its banner says both servers listen (within `limit`), or
// returns its output when it exits first.
std::expected<SimProcess, std::string> start_sim(
    std::vector<std::string> extra_arguments,
    std::chrono::milliseconds limit = std::chrono::seconds(20));

// Sends `signal` and waits for the exit; the exit status, or -1 when it had to be killed.
int stop_sim(SimProcess& sim, int signal);

// Its peak resident memory so far in kB (VmHWM), -1 when unknown.
long sim_peak_memory_kb(pid_t pid);

std::string read_file(const std::string& path);

// A loopback connection with 20-s limits on sending and receiving; -1 when refused.
int connect_tcp(std::uint16_t port);
// A connection to the CLI IPC socket; -1 when refused.
int connect_ipc();
// Everything the peer sends until it closes.
std::string read_all(int fd);

// One whole exchange on a connection of its own: the raw reply ("" when none came).
std::string raw_exchange(std::uint16_t port, std::string_view request);
// A POST of `body` to `path`, and the raw reply.
std::string raw_post(std::uint16_t port, std::string_view path, std::string_view body = "{}");

// The body of a raw reply (after its head), and its status.
std::string_view reply_body(std::string_view reply);
int reply_status(std::string_view reply);

// Makes room for `count` descriptors in this process; false when the system will not.
bool raise_descriptor_limit(std::size_t count);

// A file of the test's own, removed when it goes.
struct TempFile {
  std::string path;
  explicit TempFile(std::string_view contents = "");
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
};

// A folder of the test's own, removed with what is in it when it goes.
struct TempFolder {
  std::string path;
  TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  // The names in it, sorted.
  std::vector<std::string> names() const;
};

// Whether anything is at the CLI IPC socket's path.
bool socket_path_exists();

// The reply printed by a run, decoded.
JsonValue reply_of(const CliResult& run);
const JsonValue* data_of(const JsonValue& reply);
inline JsonValue number(std::uint64_t n) {
  return JsonValue(n);
}
// The "containerCode" members of a list of objects, in order.
std::vector<JsonValue> codes_in(const JsonValue* list);

// What velquoran-cli says when the connection ends before a reply.
std::string sending_failure(std::uint16_t port, std::string_view path);

// A simulator for one test, stopped with SIGTERM at its end, which must leave no socket.
class RunningSim : public ::testing::Test {
 protected:
  void start(std::vector<std::string> arguments = {}) {
    auto started = start_sim(std::move(arguments));
    ASSERT_TRUE(started.has_value()) << started.error();
    sim_ = *started;
  }

  void TearDown() override {
    if (sim_.pid < 0) return;
    EXPECT_EQ(stop_sim(sim_, SIGTERM), 0);
    EXPECT_FALSE(socket_path_exists()) << "the simulator left its socket behind";
  }

  SimProcess sim_;
};

}  // namespace velquoran
