#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace velquoran {

// JSON-RPC 2.0 messages, one per line, as the stdio transport of the Model Context Protocol
// frames them.

inline constexpr int RPC_PARSE_ERROR = -32700;
inline constexpr int RPC_INVALID_REQUEST = -32600;
inline constexpr int RPC_METHOD_NOT_FOUND = -32601;
inline constexpr int RPC_INVALID_PARAMS = -32602;
inline constexpr int RPC_INTERNAL_ERROR = -32603;
// In the range JSON-RPC leaves to servers: a request other than initialize or ping came first.
inline constexpr int RPC_NOT_INITIALIZED = -32002;

// A request line longer than this (its line feed not counted) is answered with an error
// without being read.
inline constexpr std::size_t RPC_MAX_LINE_BYTES = std::size_t{64} << 20;

enum class RpcKind {
  kRequest,       // has an id and wants an answer
  kNotification,  // no id, no answer
  kResponse,      // an answer from the peer (this server asks nothing, so it is dropped)
};

struct RpcMessage {
  RpcKind kind = RpcKind::kRequest;
  JsonValue id;  // a string or a number; null for a notification
  std::string method;
  JsonValue params;  // null when absent
};

// What is wrong with a line, and the id to answer with (null when it could not be told).
struct RpcError {
  JsonValue id;
  int code = RPC_INTERNAL_ERROR;
  std::string message;
};

// One line, its line feed (and a carriage return before it) removed.
std::expected<RpcMessage, RpcError> read_rpc_message(std::string_view line);

// The answers, each a compact line with its line feed.
std::string rpc_result_line(const JsonValue& id, JsonValue result);
std::string rpc_error_line(const RpcError& error);

// Cuts standard input into lines as it arrives. A line past RPC_MAX_LINE_BYTES is not kept:
// its bytes are dropped up to its line feed and it is reported once, as too long.
struct RpcLineReader {
  std::string pending;  // the start of a line whose line feed has not come
  bool too_long = false;
};

struct RpcLineHandlers {
  std::function<void(std::string_view line)> line;
  std::function<void()> too_long;
};

// Hands each whole line among `bytes` to the handlers, in order.
void add_rpc_input(RpcLineReader& reader, std::string_view bytes, const RpcLineHandlers& handlers);

// At the end of the input: a last line without its line feed still counts.
void finish_rpc_input(RpcLineReader& reader, const RpcLineHandlers& handlers);

}  // namespace velquoran
