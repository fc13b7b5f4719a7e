#pragma once

#include <string_view>

namespace velquoran {

// One global option as the general help lists it. The help's option lines, the manual page,
// the command reference and the shell completions are all written from GLOBAL_OPTIONS,
// so a row added here appears everywhere at once.
struct GlobalOptionRow {
  std::string_view short_name;   // "-p", or empty
  std::string_view long_name;    // "--port"
  std::string_view value_name;   // "<n>", or empty for a flag
  std::string_view description;  // as printed by the general help
};

// In the order the general help lists them.
inline constexpr GlobalOptionRow GLOBAL_OPTIONS[] = {
    {"-p", "--port", "<n>", "Local API 端口（默认通过 IPC 自动读取；读不到时使用 6873）"},
    {"-H", "--host", "<h>", "Local API 主机（默认 127.0.0.1）"},
    {"", "--local-api-key", "<key>", "Local API 安全认证密钥"},
    {"", "--timeout", "<seconds>", "HTTP 请求超时秒数，默认 30 秒，0 表示不限制"},
    {"-j", "--json", "<json>", "使用完整 JSON 请求体，覆盖 key=value 参数"},
    {"", "--json-stdin", "", "从标准输入读取 JSON 请求体"},
    {"-h", "--help", "", "显示帮助"},
    {"-V", "--version", "", "显示版本"},
};

}  // namespace velquoran
