#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/option_table.h"

namespace velquoran {

inline constexpr std::string_view DEFAULT_HOST = "127.0.0.1";
inline constexpr std::uint64_t DEFAULT_TIMEOUT_SECS = 30;

// Where a Local API call goes and how long it may take: what every front end of the call reads
// from the same environment variables and options.
struct CallSettings {
  std::string port_text;  // starts as VELQUORAN_LOCAL_API_PORT; never parsed as a number
  std::string host = std::string(DEFAULT_HOST);
  std::string local_api_key;
  std::uint64_t timeout_secs = DEFAULT_TIMEOUT_SECS;  // 0 means no limit
};

// The options read_call_option takes, as the helps list them.
inline constexpr OptionRow CALL_OPTIONS[] = {
    {"-p", "--port", "<n>", "Local API 端口（默认通过 IPC 自动读取；读不到时使用 6873）"},
    {"-H", "--host", "<h>", "Local API 主机（默认 127.0.0.1）"},
    {"", "--local-api-key", "<key>", "Local API 安全认证密钥"},
    {"", "--timeout", "<seconds>", "HTTP 请求超时秒数，默认 30 秒，0 表示不限制"},
};

// Reads VELQUORAN_CLI_TIMEOUT and VELQUORAN_LOCAL_API_PORT into `settings`; a timeout that
// does not parse is the error.
std::expected<void, std::string> read_call_settings_from_environment(CallSettings& settings);

// When arguments[index] is one of -p/--port, -H/--host, --local-api-key or --timeout, with its
// value after "=" or as the next argument, sets it in `settings` and returns how many arguments
// it took (1 or 2); 0 for any other argument. Fails on a missing value or a faulty timeout.
std::expected<std::size_t, std::string> read_call_option(std::span<const std::string> arguments,
                                                         std::size_t index, CallSettings& settings);

// A program's reading of an argument that is not a call option, at `index`: how many arguments
// it took (at least 1), or the message.
using OtherOptionReader = std::function<std::expected<std::size_t, std::string>(
    std::span<const std::string> arguments, std::size_t index)>;

// Reads the settings from the environment, then every argument in turn: the call options into
// `settings`, any other through `read_other`. The first failure is returned.
std::expected<void, std::string> read_call_settings(std::span<const std::string> arguments,
                                                    CallSettings& settings,
                                                    const OtherOptionReader& read_other);

// The argument after the separate-value option at `index`, or "<option> 缺少参数值".
std::expected<std::string, std::string> take_option_value(std::span<const std::string> arguments,
                                                          std::size_t index,
                                                          std::string_view option);

// Whole seconds from 0 to 2^64-1 after trimming; blank means DEFAULT_TIMEOUT_SECS.
// Fails with "<name> 必须是非负整数秒数".
std::expected<std::uint64_t, std::string> parse_timeout_seconds(std::string_view text,
                                                                std::string_view name);

// The --local-api-key value when it is not blank, else VELQUORAN_LOCAL_API_KEY, else empty.
std::string resolve_local_api_key(const CallSettings& settings);

}  // namespace velquoran
