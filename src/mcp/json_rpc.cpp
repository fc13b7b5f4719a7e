#include "mcp/json_rpc.h"

#include <variant>

#include "common/unicode_text.h"

namespace velquoran {

namespace {

RpcError invalid(JsonValue id, std::string message) {
  return {.id = std::move(id), .code = RPC_INVALID_REQUEST, .message = std::move(message)};
}

bool is_number(const JsonValue& value) {
  return std::holds_alternative<std::uint64_t>(value.data) ||
         std::holds_alternative<std::int64_t>(value.data) ||
         std::holds_alternative<double>(value.data);
}

bool is_valid_id(const JsonValue& id) {
  return id.as_string() != nullptr || is_number(id);
}

std::string_view without_line_end(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::expected<RpcMessage, RpcError> read_rpc_message(std::string_view line) {
  if (!is_valid_utf8(line)) {
    return std::unexpected(
        RpcError{.code = RPC_PARSE_ERROR, .message = "Parse error: the line is not UTF-8"});
  }
  auto parsed = parse_json(line);
  if (!parsed) {
    return std::unexpected(
        RpcError{.code = RPC_PARSE_ERROR, .message = "Parse error: " + parsed.error()});
  }
  const JsonObject* object = parsed->as_object();
  if (object == nullptr) return std::unexpected(invalid(nullptr, "Invalid Request: not an object"));

  // An id that is there but unusable cannot be answered to; the answer carries null.
  const JsonValue* id = object->find("id");
  const JsonValue answer_id = id != nullptr && is_valid_id(*id) ? *id : JsonValue(nullptr);
  const JsonValue* version = object->find("jsonrpc");
  if (version == nullptr || version->as_string() == nullptr || *version->as_string() != "2.0") {
    return std::unexpected(invalid(answer_id, "Invalid Request: jsonrpc must be \"2.0\""));
  }
  if (id != nullptr && !is_valid_id(*id)) {
    return std::unexpected(invalid(nullptr, "Invalid Request: id must be a string or a number"));
  }

  RpcMessage message;
  const JsonValue* method = object->find("method");
  if (method == nullptr) {
    if (id != nullptr && (object->find("result") != nullptr || object->find("error") != nullptr)) {
      message.kind = RpcKind::kResponse;
      message.id = *id;
      return message;
    }
    return std::unexpected(invalid(answer_id, "Invalid Request: no method"));
  }
  if (method->as_string() == nullptr) {
    return std::unexpected(invalid(answer_id, "Invalid Request: method must be a string"));
  }
  message.method = *method->as_string();
  if (const JsonValue* params = object->find("params")) {
    if (!params->is_object() && !std::holds_alternative<JsonArray>(params->data)) {
      return std::unexpected(invalid(answer_id, "Invalid Request: params must be structured"));
    }
    message.params = *params;
  }
  if (id == nullptr) {
    message.kind = RpcKind::kNotification;
  } else {
    message.kind = RpcKind::kRequest;
    message.id = *id;
  }
  return message;
}

std::string rpc_result_line(const JsonValue& id, JsonValue result) {
  JsonObject answer;
  answer.set("jsonrpc", JsonValue("2.0"));
  answer.set("id", id);
  answer.set("result", std::move(result));
  return to_compact_json(JsonValue(std::move(answer))) + "\n";
}

std::string rpc_error_line(const RpcError& error) {
  JsonObject detail;
  detail.set("code", JsonValue(static_cast<std::int64_t>(error.code)));
  detail.set("message", JsonValue(error.message));
  JsonObject answer;
  answer.set("jsonrpc", JsonValue("2.0"));
  answer.set("id", error.id);
  answer.set("error", JsonValue(std::move(detail)));
  return to_compact_json(JsonValue(std::move(answer))) + "\n";
}

void add_rpc_input(RpcLineReader& reader, std::string_view bytes, const RpcLineHandlers& handlers) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!reader.too_long && reader.pending.size() + piece.size() > RPC_MAX_LINE_BYTES) {
      reader.too_long = true;
      reader.pending = std::string();  // gives the memory back, as clear() would not
    }
    if (!reader.too_long) {
      if (end != std::string_view::npos && reader.pending.empty()) {
        handlers.line(without_line_end(piece));  // the common case: no copy
      } else {
        reader.pending.append(piece);
        if (end != std::string_view::npos) {
          handlers.line(without_line_end(reader.pending));
          reader.pending.clear();
        }
      }
    } else if (end != std::string_view::npos) {
      reader.too_long = false;
      handlers.too_long();
    }
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
  }
}

void finish_rpc_input(RpcLineReader& reader, const RpcLineHandlers& handlers) {
  if (reader.too_long) {
    reader.too_long = false;
    handlers.too_long();
  } else if (!reader.pending.empty()) {
    handlers.line(without_line_end(reader.pending));
  }
  reader.pending.clear();
}

}  // namespace velquoran
