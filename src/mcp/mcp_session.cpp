#include "mcp/mcp_session.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <new>
#include <variant>

#include "mcp/json_rpc.h"
#include "mcp/tool_table.h"

namespace velquoran {

namespace {

RpcError error_for(const JsonValue& id, int code, std::string message) {
  return {.id = id, .code = code, .message = std::move(message)};
}

JsonValue initialize_result(std::string_view version, std::string_view server_version) {
  JsonObject server_info;
  server_info.set("name", JsonValue(std::string(MCP_SERVER_NAME)));
  server_info.set("version", JsonValue(std::string(server_version)));
  JsonObject capabilities;
  capabilities.set("tools", JsonValue(JsonObject()));
  JsonObject result;
  result.set("protocolVersion", JsonValue(std::string(version)));
  result.set("capabilities", JsonValue(std::move(capabilities)));
  result.set("serverInfo", JsonValue(std::move(server_info)));
  return JsonValue(std::move(result));
}

void signal_cancel(int cancel_fd) {
  if (cancel_fd < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(cancel_fd, &one, sizeof one);
}

bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

}  // namespace

std::string_view negotiate_protocol_version(const JsonValue& params) {
  if (const JsonValue* asked = params.find_member("protocolVersion")) {
    if (const std::string* text = asked->as_string()) {
      for (const std::string_view version : SUPPORTED_PROTOCOL_VERSIONS) {
        if (*text == version) return version;
      }
    }
  }
  return LATEST_PROTOCOL_VERSION;
}

McpSession::McpSession(McpSessionSetup setup)
    : setup_(std::move(setup)), workers_(setup_.max_calls) {}

McpSession::~McpSession() {
  finish(false);
}

void McpSession::write(const std::string& line) {
  const std::lock_guard lock(output_mutex_);
  setup_.write_line(line);
}

void McpSession::handle_too_long_line() {
  write(rpc_error_line(
      error_for(nullptr, RPC_INVALID_REQUEST, "Invalid Request: the line is longer than 64 MiB")));
}

void McpSession::handle_line(std::string_view line) {
  if (is_blank(line)) return;
  auto message = read_rpc_message(line);
  if (!message) return write(rpc_error_line(message.error()));
  switch (message->kind) {
    case RpcKind::kResponse:
      return;
    case RpcKind::kNotification:
      if (message->method == "notifications/cancelled") cancel(message->params);
      // notifications/initialized and any other notification need nothing.
      return;
    case RpcKind::kRequest:
      return answer_request(message->id, message->method, message->params);
  }
}

void McpSession::answer_request(const JsonValue& id, const std::string& method,
                                const JsonValue& params) {
  if (method == "initialize") {
    initialized_ = true;
    return write(rpc_result_line(
        id, initialize_result(negotiate_protocol_version(params), setup_.server_version)));
  }
  if (method == "ping") return write(rpc_result_line(id, JsonValue(JsonObject())));
  const bool known = method == "tools/list" || method == "tools/call";
  if (!known) {
    return write(
        rpc_error_line(error_for(id, RPC_METHOD_NOT_FOUND, "Method not found: " + method)));
  }
  if (!initialized_) {
    return write(rpc_error_line(
        error_for(id, RPC_NOT_INITIALIZED, "Server not initialized: send initialize first")));
  }
  if (method == "tools/list") {
    // A cursor is accepted and ignored: every tool is on the one page.
    return write(rpc_result_line(id, list_tools(*setup_.catalogue)));
  }
  start_tool_call(id, params);
}

void McpSession::start_tool_call(const JsonValue& id, const JsonValue& params) {
  const JsonValue* name = params.find_member("name");
  if (name == nullptr || name->as_string() == nullptr) {
    return write(rpc_error_line(
        error_for(id, RPC_INVALID_PARAMS, "Invalid params: name must be a tool's name")));
  }
  if (!is_known_tool(*setup_.catalogue, *name->as_string())) {
    return write(rpc_error_line(
        error_for(id, RPC_INVALID_PARAMS, "Invalid params: unknown tool " + *name->as_string())));
  }
  JsonObject arguments;
  if (const JsonValue* given = params.find_member("arguments");
      given != nullptr && !std::holds_alternative<std::nullptr_t>(given->data)) {
    if (!given->is_object()) {
      return write(rpc_error_line(
          error_for(id, RPC_INVALID_PARAMS, "Invalid params: arguments must be an object")));
    }
    arguments = *given->as_object();
  }
  std::string key = to_compact_json(id);
  {
    const std::lock_guard lock(calls_mutex_);
    if (!calls_.emplace(key, CallInFlight{}).second) {
      return write(rpc_error_line(error_for(
          id, RPC_INVALID_REQUEST, "Invalid Request: a call with this id is still running")));
    }
  }
  workers_.submit([this, id, key = std::move(key), name = *name->as_string(),
                   arguments = std::move(arguments)] { run_call(id, key, name, arguments); });
}

void McpSession::run_call(const JsonValue& id, const std::string& key, const std::string& name,
                          const JsonObject& arguments) {
  int cancel_fd = -1;
  {
    const std::lock_guard lock(calls_mutex_);
    CallInFlight& call = calls_.at(key);
    if (call.cancelled) {
      calls_.erase(key);
      return;
    }
    // Made only once the call starts, so that calls waiting for a thread hold no descriptor.
    cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    call.cancel_fd = cancel_fd;
  }
  std::string line;
  try {
    line = rpc_result_line(id, setup_.run_tool(name, arguments, cancel_fd));
  } catch (const std::bad_alloc&) {
    line = rpc_error_line(error_for(id, RPC_INTERNAL_ERROR, "内存不足"));
  } catch (const std::exception& error) {
    line =
        rpc_error_line(error_for(id, RPC_INTERNAL_ERROR, std::string("内部错误: ") + error.what()));
  }
  bool cancelled = false;
  {
    const std::lock_guard lock(calls_mutex_);
    cancelled = calls_.at(key).cancelled;
    calls_.erase(key);
  }
  if (cancel_fd >= 0) ::close(cancel_fd);
  if (!cancelled) write(line);
}

void McpSession::cancel(const JsonValue& params) {
  const JsonValue* request_id = params.find_member("requestId");
  if (request_id == nullptr) return;
  const std::lock_guard lock(calls_mutex_);
  const auto call = calls_.find(to_compact_json(*request_id));
  if (call == calls_.end()) return;  // answered already, or never asked: nothing to do
  call->second.cancelled = true;
  signal_cancel(call->second.cancel_fd);
}

void McpSession::cancel_all() {
  const std::lock_guard lock(calls_mutex_);
  for (auto& [key, call] : calls_) {
    call.cancelled = true;
    signal_cancel(call.cancel_fd);
  }
}

bool McpSession::wait_for_calls(std::chrono::milliseconds limit) {
  return workers_.wait_until_idle_for(limit);
}

void McpSession::finish(bool abandon) {
  if (abandon) cancel_all();
  workers_.wait_until_idle();
}

}  // namespace velquoran
