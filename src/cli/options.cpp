/*
 * Builds one CliOptions in layers: the defaults, then the timeout and port variables, then the
 * arguments from left to right, so that a later value replaces an earlier one. The first failure
 * returns at once with its message and no partial options. The key variable takes no part in this
 * pass: resolve_local_api_key consults it afterwards, from the finished options.
 */
#include "cli/options.h"

#include <limits>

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

}  // namespace

std::expected<std::string, std::string> take_option_value(std::span<const std::string> arguments,
                                                          std::size_t index,
                                                          std::string_view option) {
  // Whatever follows is taken, even when it looks like an option: "--port --json" makes "--json"
  // the port text.
  if (index + 1 < arguments.size()) return arguments[index + 1];
  return std::unexpected(std::string(option) + " 缺少参数值");
}

std::expected<std::uint64_t, std::string> parse_timeout_seconds(std::string_view text,
                                                                std::string_view name) {
  std::string_view digits = trim_white_space(text);
  // Tested before the sign is removed: blank text picks the default, while a lone "+" has to reach
  // the error below.
  if (digits.empty()) return DEFAULT_TIMEOUT_SECS;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A lone sign leaves nothing to read, and a second sign is not a digit.
  if (digits.empty()) return std::unexpected(timeout_error(name));

  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t seconds = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(timeout_error(name));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, because unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a digit 5 still fits and gives 2^64-1, while for a 6 the bound drops to
    // 1844674407370955160 and the text is refused.
    if (seconds > (MAX - digit) / 10) return std::unexpected(timeout_error(name));
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::expected<CliOptions, std::string> read_cli_options(std::span<const std::string> arguments) {
  CliOptions options;
  // Parsed ahead of the arguments, so a malformed variable ends the run even when --timeout,
  // --help or --version is given.
  if (const auto timeout = read_env_text(TIMEOUT_VARIABLE)) {
    auto seconds = parse_timeout_seconds(*timeout, TIMEOUT_VARIABLE);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    options.timeout_secs = *seconds;
  }
  if (auto port = read_env_text(PORT_VARIABLE)) options.port_text = std::move(*port);

  // The "=" belongs to each prefix: "--json-stdin" cannot match "--json=", and "-p8080" falls
  // through to the unknown-option error.
  static constexpr std::string_view PORT_PREFIXES[] = {"--port=", "-p="};
  static constexpr std::string_view HOST_PREFIXES[] = {"--host=", "-H="};
  static constexpr std::string_view KEY_PREFIXES[] = {"--local-api-key="};
  static constexpr std::string_view TIMEOUT_PREFIXES[] = {"--timeout="};
  static constexpr std::string_view JSON_PREFIXES[] = {"--json=", "-j="};

  std::size_t i = 0;
  while (i < arguments.size()) {
    const std::string_view a = arguments[i];
    if (a == "-V" || a == "--version") {
      options.version_requested = true;
    } else if (a == "-h" || a == "--help") {
      options.help_requested = true;
    } else if (a == "--json-stdin") {
      options.json_stdin = true;
    } else if (const auto port = value_after_prefix(a, PORT_PREFIXES)) {
      options.port_text = *port;
    } else if (const auto host = value_after_prefix(a, HOST_PREFIXES)) {
      options.host = *host;
    } else if (const auto key = value_after_prefix(a, KEY_PREFIXES)) {
      options.local_api_key = *key;
    } else if (const auto timeout = value_after_prefix(a, TIMEOUT_PREFIXES)) {
      auto seconds = parse_timeout_seconds(*timeout, "--timeout");
      if (!seconds) return std::unexpected(std::move(seconds.error()));
      options.timeout_secs = *seconds;
    } else if (const auto json = value_after_prefix(a, JSON_PREFIXES)) {
      // "--json=" with nothing after it still sets json_text, to an empty string, which differs
      // from the option being absent.
      options.json_text = std::string(*json);
    } else if (a == "-p" || a == "--port" || a == "-H" || a == "--host" || a == "--local-api-key" ||
               a == "--timeout" || a == "-j" || a == "--json") {
      auto value = take_option_value(arguments, i, a);
      if (!value) return std::unexpected(std::move(value.error()));
      if (a == "-p" || a == "--port") {
        options.port_text = std::move(*value);
      } else if (a == "-H" || a == "--host") {
        options.host = std::move(*value);
      } else if (a == "--local-api-key") {
        options.local_api_key = std::move(*value);
      } else if (a == "--timeout") {
        auto seconds = parse_timeout_seconds(*value, a);
        if (!seconds) return std::unexpected(std::move(seconds.error()));
        options.timeout_secs = *seconds;
      } else {
        options.json_text = std::move(*value);
      }
      ++i;  // the value is consumed with its option
    } else if (a.starts_with('-')) {
      // A bare "-" or "--" ends up here too; neither has a special meaning.
      return std::unexpected("未知选项: " + std::string(a));
    } else {
      // Reading goes on after a positional, so options may stand before, between or after the
      // subcommand and its arguments.
      options.positionals.emplace_back(a);
    }
    ++i;
  }
  return options;
}

std::string resolve_local_api_key(const CliOptions& options) {
  // Only the test is trimmed: a key that is not blank is returned with its surrounding white
  // space.
  if (!trim_white_space(options.local_api_key).empty()) return options.local_api_key;
  return read_env_text(KEY_VARIABLE).value_or(std::string());
}

}  // namespace velquoran
