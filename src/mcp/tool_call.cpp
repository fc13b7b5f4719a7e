#include "mcp/tool_call.h"

#include <optional>
#include <variant>

#include "ipc/port_discovery.h"
#include "localapi/reply_rendering.h"
#include "mcp/tool_table.h"

namespace velquoran {

namespace {

// The object a result text holds, for structuredContent; nothing when it holds no object.
std::optional<JsonValue> object_in(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

JsonValue tool_result_with_object(std::string text, bool is_error, std::string_view json_text) {
  const std::optional<JsonValue> object = object_in(json_text);
  return tool_result(std::move(text), is_error, object ? &*object : nullptr);
}

}  // namespace

JsonValue tool_result(std::string text, bool is_error, const JsonValue* structured) {
  JsonObject item;
  item.set("type", JsonValue("text"));
  item.set("text", JsonValue(std::move(text)));
  JsonObject result;
  result.set("content", JsonValue(JsonArray{JsonValue(std::move(item))}));
  if (structured != nullptr) result.set("structuredContent", *structured);
  result.set("isError", JsonValue(is_error));
  return JsonValue(std::move(result));
}

JsonValue tool_result_of_call(const LocalApiCallResult& call) {
  if (const auto* reply = std::get_if<LocalApiReply>(&call)) {
    RenderedReply rendered = format_reply(*reply);
    return tool_result_with_object(std::move(rendered.text), rendered.exit_status != 0,
                                   std::string_view(reply->body));
  }
  if (const auto* timeout = std::get_if<LocalApiTimeout>(&call)) {
    std::string text = format_timeout_object(timeout->timeout_secs);
    const std::string json_text = text;
    return tool_result_with_object(std::move(text), true, json_text);
  }
  return tool_result(std::get<std::string>(call), true, nullptr);
}

JsonValue run_tool(const CommandCatalogue& catalogue, const CallSettings& settings,
                   std::string_view name, const JsonObject& arguments, int cancel_fd) {
  if (name == CLIENT_VERSION_TOOL) {
    ClientVersionResult version = format_client_version(ask_client_version());
    const std::string json_text = version.text;
    return tool_result_with_object(std::move(version.text), version.exit_status != 0, json_text);
  }
  const CommandSpec* command = find_command(catalogue, name);
  const LocalApiRequest request{
      .host = settings.host,
      .port = resolve_port(settings.port_text),
      .path = std::string(command->path),
      .body = JsonValue(arguments),
      .key_text = resolve_local_api_key(settings),
      .timeout_secs = settings.timeout_secs,
      .cancel_fd = cancel_fd,
  };
  return tool_result_of_call(call_local_api(request));
}

}  // namespace velquoran
