#include "localapi/request_body.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "common/console.h"
#include "common/unicode_text.h"

namespace velquoran {

namespace {

constexpr std::string_view STDIN_FAILURE_PREFIX = "读取 stdin JSON 失败: ";

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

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

// True for an optional sign, digits with a decimal point (at least one digit on either side
// of it), then an optional exponent. Sets `too_large_if_out_of_range` to whether the text,
// were it beyond what a double can hold, would be too large rather than too small.
bool is_decimal_with_point(std::string_view text, bool& too_large_if_out_of_range) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  long long magnitude = 0;
  bool significant = false;
  std::size_t digits = 0;
  for (; i < text.size() && is_ascii_digit(text[i]); ++i, ++digits) {
    if (significant || text[i] != '0') {
      significant = true;
      ++magnitude;
    }
  }
  if (i == text.size() || text[i] != '.') return false;
  for (++i; i < text.size() && is_ascii_digit(text[i]); ++i, ++digits) {
    if (significant) continue;
    if (text[i] == '0') {
      --magnitude;
    } else {
      significant = true;
    }
  }
  if (digits == 0) return false;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exponent = text[i++] == '-';
    if (i == text.size() || !is_ascii_digit(text[i])) return false;
    // Past this bound the exponent alone decides; saturating keeps the sum from overflowing.
    constexpr long long EXPONENT_BOUND = 100'000'000'000'000'000LL;
    for (; i < text.size() && is_ascii_digit(text[i]); ++i) {
      if (exponent < EXPONENT_BOUND) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }
  too_large_if_out_of_range = magnitude + exponent > 0;
  return i == text.size();
}

// A decimal text with a point whose value a double can hold; one too small to tell from zero
// is zero.
std::optional<JsonValue> as_double(std::string_view text) {
  bool too_large = false;
  if (!is_decimal_with_point(text, too_large)) return std::nullopt;
  const bool negative = text.front() == '-';
  const std::string_view number = text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (too_large) return std::nullopt;
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return JsonValue(value);
}

bool is_bracketed(std::string_view text) {
  return text.size() >= 2 && ((text.front() == '[' && text.back() == ']') ||
                              (text.front() == '{' && text.back() == '}'));
}

std::expected<JsonValue, std::string> body_from_arguments(std::span<const std::string> arguments) {
  JsonObject body;
  for (const std::string& token : arguments) {
    const std::size_t equals = token.find('=');
    const std::string_view key = equals == std::string::npos
                                     ? std::string_view()
                                     : trim_white_space(std::string_view(token).substr(0, equals));
    if (key.empty()) return std::unexpected("无效参数（应为 key=value）: " + token);
    auto value = type_argument_value(trim_white_space(std::string_view(token).substr(equals + 1)));
    if (!value) return std::unexpected(with_prefix("JSON 值解析失败: ", value.error()));
    body.set(std::string(key), std::move(*value));
  }
  return JsonValue(std::move(body));
}

}  // namespace

std::expected<JsonValue, std::string> type_argument_value(std::string_view value) {
  if (value == "true") return JsonValue(true);
  if (value == "false") return JsonValue(false);
  if (value == "null") return JsonValue(nullptr);
  if (auto integer = as_integer(value)) return std::move(*integer);
  if (value.find('.') != std::string_view::npos) {
    if (auto decimal = as_double(value)) return std::move(*decimal);
  }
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
