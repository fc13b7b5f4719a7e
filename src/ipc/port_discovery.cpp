#include "ipc/port_discovery.h"

#include <cstdint>
#include <optional>
#include <variant>

#include "common/console.h"
#include "common/environment.h"
#include "common/unicode_text.h"
#include "ipc/ipc_channel.h"
#include "json/json.h"

namespace velquoran {

namespace {

constexpr std::string_view CANNOT_CONNECT_MESSAGE =
    "无法连接 Velquoran 客户端 CLI IPC Server，请确认客户端已启动";
constexpr std::string_view NO_VERSION_MESSAGE = "无法从 Velquoran 客户端 CLI IPC Server 获取版本号";

std::optional<std::string> non_blank(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A number keeps the exact text the JSON writer gives it (6873.0 stays "6873.0") because the
// port is never interpreted, only placed in the URL.
std::optional<std::string> port_from_reply(const IpcReply& reply) {
  const JsonValue* port = reply.find_member("port");
  if (port == nullptr) return std::nullopt;
  if (const std::string* text = port->as_string()) return non_blank(*text);
  const bool is_number = std::holds_alternative<std::uint64_t>(port->data) ||
                         std::holds_alternative<std::int64_t>(port->data) ||
                         std::holds_alternative<double>(port->data);
  if (is_number) return to_compact_json(*port);
  return std::nullopt;
}

JsonObject failure_object(std::string_view message) {
  JsonObject result;
  result.set("code", JsonValue(std::uint64_t{1}));
  result.set("msg", JsonValue(std::string(message)));
  return result;
}

}  // namespace

std::string resolve_port(std::string_view port_text) {
  if (auto port = non_blank(port_text)) return std::move(*port);
  if (const auto reply = send_action("getPort")) {
    if (auto port = port_from_reply(*reply)) return std::move(*port);
  }
  // A blank -p replaced the variable's value in the option text; it still counts, but only
  // after the desktop client.
  if (const auto variable = read_env_text(PORT_VARIABLE)) {
    if (auto port = non_blank(*variable)) return std::move(*port);
  }
  return std::string(DEFAULT_LOCAL_API_PORT);
}

std::optional<IpcReply> ask_client_version() {
  std::optional<IpcReply> reply = send_action("getVersion");
  // A desktop client that does not serve getVersion may still put its version in the getPort
  // reply; a getVersion reply without a version is final, though.
  if (!reply) reply = send_action("getPort");
  return reply;
}

ClientVersionResult format_client_version(const std::optional<IpcReply>& reply, bool coloured) {
  JsonObject result;
  int status = 1;
  if (!reply) {
    result = failure_object(CANNOT_CONNECT_MESSAGE);
  } else if (const JsonValue* version = reply->find_member("version");
             version == nullptr || version->as_string() == nullptr) {
    result = failure_object(NO_VERSION_MESSAGE);
  } else {
    const JsonValue* pid = reply->find_member("pid");
    JsonObject data;
    data.set("pid", pid != nullptr ? *pid : JsonValue(nullptr));
    data.set("version", *version);
    result.set("code", JsonValue(std::uint64_t{0}));
    result.set("data", JsonValue(std::move(data)));
    result.set("msg", JsonValue("Success"));
    status = 0;
  }

  const JsonValue value(std::move(result));
  return {.text = (coloured ? to_coloured_pretty_json(value) : to_pretty_json(value)) + "\n",
          .exit_status = status};
}

RunOutcome run_client_version(bool coloured) {
  const ClientVersionResult result = format_client_version(ask_client_version(), coloured);
  auto printed = write_stdout(result.text);
  if (!printed) return std::unexpected(std::move(printed.error()));
  return result.exit_status;
}

}  // namespace velquoran
