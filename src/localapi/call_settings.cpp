#include "localapi/call_settings.h"

#include <limits>
#include <optional>

#include "common/environment.h"
#include "common/unicode_text.h"

namespace velquoran {

namespace {

std::string timeout_error(std::string_view name) {
  return std::string(name) + " 必须是非负整数秒数";
}

// The value after the first of `prefixes` that `argument` begins with.
template <std::size_t N>
std::optional<std::string_view> value_after_prefix(std::string_view argument,
                                                   const std::string_view (&prefixes)[N]) {
  for (std::string_view prefix : prefixes) {
    if (argument.starts_with(prefix)) return argument.substr(prefix.size());
  }
  return std::nullopt;
}

enum class CallOption { kPort, kHost, kKey, kTimeout };

struct CallOptionName {
  CallOption option;
  std::string_view name;
};

constexpr CallOptionName CALL_OPTION_NAMES[] = {
    {CallOption::kPort, "-p"},
    {CallOption::kPort, "--port"},
    {CallOption::kHost, "-H"},
    {CallOption::kHost, "--host"},
    {CallOption::kKey, "--local-api-key"},
    {CallOption::kTimeout, "--timeout"},
};

std::expected<void, std::string> set_call_option(CallSettings& settings, CallOption option,
                                                 std::string_view name, std::string_view value) {
  switch (option) {
    case CallOption::kPort:
      settings.port_text = value;
      break;
    case CallOption::kHost:
      settings.host = value;
      break;
    case CallOption::kKey:
      settings.local_api_key = value;
      break;
    case CallOption::kTimeout: {
      auto seconds = parse_timeout_seconds(value, name);
      if (!seconds) return std::unexpected(std::move(seconds.error()));
      settings.timeout_secs = *seconds;
      break;
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> read_call_settings_from_environment(CallSettings& settings) {
  if (const auto timeout = read_env_text(TIMEOUT_VARIABLE)) {
    auto seconds = parse_timeout_seconds(*timeout, TIMEOUT_VARIABLE);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    settings.timeout_secs = *seconds;
  }
  if (auto port = read_env_text(PORT_VARIABLE)) settings.port_text = std::move(*port);
  return {};
}

std::expected<std::size_t, std::string> read_call_option(std::span<const std::string> arguments,
                                                         std::size_t index,
                                                         CallSettings& settings) {
  static constexpr std::string_view PORT_PREFIXES[] = {"--port=", "-p="};
  static constexpr std::string_view HOST_PREFIXES[] = {"--host=", "-H="};
  static constexpr std::string_view KEY_PREFIXES[] = {"--local-api-key="};
  static constexpr std::string_view TIMEOUT_PREFIXES[] = {"--timeout="};

  const std::string_view a = arguments[index];
  std::expected<void, std::string> set;
  if (const auto port = value_after_prefix(a, PORT_PREFIXES)) {
    set = set_call_option(settings, CallOption::kPort, a, *port);
  } else if (const auto host = value_after_prefix(a, HOST_PREFIXES)) {
    set = set_call_option(settings, CallOption::kHost, a, *host);
  } else if (const auto key = value_after_prefix(a, KEY_PREFIXES)) {
    set = set_call_option(settings, CallOption::kKey, a, *key);
  } else if (const auto timeout = value_after_prefix(a, TIMEOUT_PREFIXES)) {
    set = set_call_option(settings, CallOption::kTimeout, "--timeout", *timeout);
  } else {
    for (const CallOptionName& option : CALL_OPTION_NAMES) {
      if (a != option.name) continue;
      auto value = take_option_value(arguments, index, a);
      if (!value) return std::unexpected(std::move(value.error()));
      set = set_call_option(settings, option.option, a, *value);
      if (!set) return std::unexpected(std::move(set.error()));
      return 2;  // the value is consumed with its option
    }
    return 0;
  }
  if (!set) return std::unexpected(std::move(set.error()));
  return 1;
}

std::expected<void, std::string> read_call_settings(std::span<const std::string> arguments,
                                                    CallSettings& settings,
                                                    const OtherOptionReader& read_other) {
  if (auto read = read_call_settings_from_environment(settings); !read) return read;
  for (std::size_t i = 0; i < arguments.size();) {
    auto taken = read_call_option(arguments, i, settings);
    if (taken && *taken == 0) taken = read_other(arguments, i);
    if (!taken) return std::unexpected(std::move(taken.error()));
    i += *taken;
  }
  return {};
}

std::expected<std::string, std::string> take_option_value(std::span<const std::string> arguments,
                                                          std::size_t index,
                                                          std::string_view option) {
  if (index + 1 < arguments.size()) return arguments[index + 1];
  return std::unexpected(std::string(option) + " 缺少参数值");
}

std::expected<std::uint64_t, std::string> parse_timeout_seconds(std::string_view text,
                                                                std::string_view name) {
  std::string_view digits = trim_white_space(text);
  if (digits.empty()) return DEFAULT_TIMEOUT_SECS;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A lone sign leaves nothing to read, and a second sign is not a digit.
  if (digits.empty()) return std::unexpected(timeout_error(name));

  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t seconds = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(timeout_error(name));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (seconds > (MAX - digit) / 10) return std::unexpected(timeout_error(name));
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::string resolve_local_api_key(const CallSettings& settings) {
  if (!trim_white_space(settings.local_api_key).empty()) return settings.local_api_key;
  return read_env_text(KEY_VARIABLE).value_or(std::string());
}

}  // namespace velquoran
