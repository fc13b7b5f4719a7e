#include "localapi/request_body.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "common/ascii.h"
#include "common/console.h"
#include "common/unicode_text.h"
#include "json/json_number.h"

namespace velquoran {

namespace {

constexpr std::string_view STDIN_FAILURE_PREFIX = "读取 stdin JSON 失败: ";

std::string with_prefix(std::string_view prefix, std::string_view detail) {
  std::string message(prefix);
  message += detail;
  return message;
}

// Reads standard input to its end. A closed descriptor reads as nothing at all.
std::expected<std::string, int> read_all_stdin() {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EBADF) {
      return bytes;
    } else {
      return std::unexpected(errno);
    }
  }
}

// An optional sign, then ASCII digits and nothing else, within the signed 64-bit range.
std::optional<JsonValue> as_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return JsonValue(value);
}

// A decimal text with a point whose value a double can hold; one too small to tell from zero
// is zero.
std::optional<JsonValue> as_double(std::string_view text) {
  if (text.find('.') == std::string_view::npos) return std::nullopt;
  if (const std::optional<double> value = read_decimal_double(text)) return JsonValue(*value);
  return std::nullopt;
}

bool is_bracketed(std::string_view text) {
  return text.size() >= 2 && ((text.front() == '[' && text.back() == ']') ||
                              (text.front() == '{' && text.back() == '}'));
}

std::expected<JsonValue, std::string> body_from_arguments(std::span<const std::string> arguments) {
  // Gathered in command-line order and put in key order once: the last of a repeated key wins.
  std::vector<JsonMember> members;
  members.reserve(arguments.size());
  for (const std::string& token : arguments) {
    const std::size_t equals = token.find('=');
    const std::string_view key = equals == std::string::npos
                                     ? std::string_view()
                                     : trim_white_space(std::string_view(token).substr(0, equals));
    if (key.empty()) return std::unexpected("无效参数（应为 key=value）: " + token);
    auto value = type_argument_value(trim_white_space(std::string_view(token).substr(equals + 1)));
    if (!value) return std::unexpected(with_prefix("JSON 值解析失败: ", value.error()));
    members.push_back({std::string(key), std::move(*value)});
  }
  return JsonValue(json_object_from_members(std::move(members)));
}

}  // namespace

std::expected<JsonValue, std::string> type_argument_value(std::string_view value) {
  if (value == "true") return JsonValue(true);
  if (value == "false") return JsonValue(false);
  if (value == "null") return JsonValue(nullptr);
  if (auto integer = as_integer(value)) return std::move(*integer);
  if (auto decimal = as_double(value)) return std::move(*decimal);
  if (is_bracketed(value)) return parse_json(value);
  return JsonValue(std::string(value));
}

std::expected<JsonValue, std::string> body_from_stdin_bytes(std::string bytes) {
  if (!is_valid_utf8(bytes)) {
    return std::unexpected(with_prefix(STDIN_FAILURE_PREFIX, "stream did not contain valid UTF-8"));
  }
  const std::string_view text = trim_white_space(bytes);
  if (text.empty()) return JsonValue(JsonObject{});
  auto body = parse_json(text);
  if (!body) return std::unexpected(with_prefix(STDIN_FAILURE_PREFIX, body.error()));
  return body;
}

std::expected<JsonValue, std::string> compose_request_body(
    bool json_stdin, const std::optional<std::string>& json_text,
    std::span<const std::string> arguments) {
  if (json_stdin) {
    // Nobody types a body at an interactive prompt: waiting for one would only hang.
    if (::isatty(STDIN_FILENO)) return JsonValue(JsonObject{});
    auto bytes = read_all_stdin();
    if (!bytes) {
      return std::unexpected(with_prefix(STDIN_FAILURE_PREFIX, describe_os_error(bytes.error())));
    }
    return body_from_stdin_bytes(std::move(*bytes));
  }
  if (json_text) {
    if (json_text->empty()) return JsonValue(JsonObject{});
    auto body = parse_json(*json_text);
    if (!body) return std::unexpected(with_prefix("--json 解析失败: ", body.error()));
    return body;
  }
  return body_from_arguments(arguments);
}

}  // namespace velquoran
