#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"

namespace velquoran {

// The request body from standard input (json_stdin), else the --json text, else the
// key=value arguments. `arguments` are the positionals after the subcommand name.
std::expected<JsonValue, std::string> compose_request_body(
    bool json_stdin, const std::optional<std::string>& json_text,
    std::span<const std::string> arguments);

// Types one trimmed key=value value: true/false/null, integers, decimals, bracketed JSON,
// else a string. Fails only when a bracketed value is not valid JSON.
std::expected<JsonValue, std::string> type_argument_value(std::string_view value);

// The body from already-read standard-input bytes (exposed for tests).
std::expected<JsonValue, std::string> body_from_stdin_bytes(std::string bytes);

}  // namespace velquoran
