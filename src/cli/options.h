#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquoran {

inline constexpr std::string_view DEFAULT_HOST = "127.0.0.1";
inline constexpr std::uint64_t DEFAULT_TIMEOUT_SECS = 30;

// The global options of one run, read once and only read afterwards.
struct CliOptions {
  std::string port_text;  // starts as VELQUORAN_LOCAL_API_PORT; never parsed as a number
  std::string host = std::string(DEFAULT_HOST);
  std::string local_api_key;
  std::vector<std::string> positionals;  // the subcommand first, then its key=value arguments
  std::optional<std::string> json_text;
  std::uint64_t timeout_secs = DEFAULT_TIMEOUT_SECS;  // 0 means no limit
  bool json_stdin = false;
  bool help_requested = false;
  bool version_requested = false;
};

// Reads VELQUORAN_CLI_TIMEOUT and VELQUORAN_LOCAL_API_PORT, then the whole argument list.
// The first faulty argument decides the error message.
std::expected<CliOptions, std::string> read_cli_options(std::span<const std::string> arguments);

// The argument after the separate-value option at `index`, or "<option> 缺少参数值".
std::expected<std::string, std::string> take_option_value(std::span<const std::string> arguments,
                                                           std::size_t index,
                                                           std::string_view option);

// Whole seconds from 0 to 2^64-1 after trimming; blank means DEFAULT_TIMEOUT_SECS.
// Fails with "<name> 必须是非负整数秒数".
std::expected<std::uint64_t, std::string> parse_timeout_seconds(std::string_view text,
                                                                std::string_view name);

// The --local-api-key value when it is not blank, else VELQUORAN_LOCAL_API_KEY, else empty.
std::string resolve_local_api_key(const CliOptions& options);

}  // namespace velquoran
