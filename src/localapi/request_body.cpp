#include "localapi/request_body.h"
// PLACEHOLDER
std::expected<JsonValue, std::string> compose_request_body(bool,
                                                           const std::optional<std::string>&,
                                                           std::span<const std::string>) {
  return std::unexpected(std::string("PLACEHOLDER"));
}
std::expected<JsonValue, std::string> type_argument_value(std::string_view) {
  return std::unexpected(std::string("PLACEHOLDER"));
}
std::expected<JsonValue, std::string> body_from_stdin_bytes(std::string) {
  return std::unexpected(std::string("PLACEHOLDER"));
}
