#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "json/json.h"
#include "mcp/call_workers.h"

namespace velquoran {

inline constexpr std::string_view MCP_SERVER_NAME = "velquoran-mcp";
inline constexpr std::string_view LATEST_PROTOCOL_VERSION = "2025-06-18";
// Answered as asked; any other version asked for gets the latest.
inline constexpr std::string_view SUPPORTED_PROTOCOL_VERSIONS[] = {"2025-06-18", "2025-03-26",
                                                                   "2024-11-05"};
inline constexpr std::size_t MAX_CALLS_AT_ONCE = 16;

// The version to answer an initialize request's params with.
std::string_view negotiate_protocol_version(const JsonValue& params);

// Runs one tool with a request body; a readable `cancel_fd` abandons it. Called on the call
// threads, several at once.
using ToolRunner =
    std::function<JsonValue(std::string_view name, const JsonObject& arguments, int cancel_fd)>;

struct McpSessionSetup {
  const CommandCatalogue* catalogue = nullptr;
  ToolRunner run_tool;
  // Writes one whole line; the session never calls it from two threads at once.
  std::function<void(std::string_view line)> write_line;
  std::string_view server_version;
  std::size_t max_calls = MAX_CALLS_AT_ONCE;
};

// One client's conversation: the lines it sends are handled in order on the caller's thread,
// and tool calls run side by side on threads of their own, answered as they finish.
class McpSession {
 public:
  explicit McpSession(McpSessionSetup setup);
  ~McpSession();  // as finish(false)
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  void handle_line(std::string_view line);
  void handle_too_long_line();

  // Returns once no call is running: with `abandon`, every call is cancelled first and none is
  // answered; else each is answered as it finishes.
  void finish(bool abandon);

  // Waits at most `limit` for the calls in flight to be answered; whether they were.
  bool wait_for_calls(std::chrono::milliseconds limit);

 private:
  struct CallInFlight {
    bool cancelled = false;
    int cancel_fd = -1;  // once the call has started
  };

  void write(const std::string& line);
  void answer_request(const JsonValue& id, const std::string& method, const JsonValue& params);
  void start_tool_call(const JsonValue& id, const JsonValue& params);
  void run_call(const JsonValue& id, const std::string& key, const std::string& name,
                const JsonObject& arguments);
  void cancel(const JsonValue& params);
  void cancel_all();

  McpSessionSetup setup_;
  bool initialized_ = false;  // only the thread that hands in the lines looks at it
  std::mutex output_mutex_;
  std::mutex calls_mutex_;
  std::map<std::string, CallInFlight> calls_;  // by the compact text of the request's id
  CallWorkers workers_;                        // last: its threads end before the rest goes
};

}  // namespace velquoran
