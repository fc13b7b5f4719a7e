#include "mcp/mcp_options.h"

#include <array>

namespace velquoran {

namespace {

// clang-format off
constexpr std::string_view HELP_BEFORE_OPTIONS =
    "velquoran-mcp: Velquoran Local API 的 Model Context Protocol 服务器\n"
    "\n"
    "由 MCP 客户端（AI 助手）作为子进程启动，在标准输入和输出上以每行一条 JSON-RPC 2.0 消息通信；\n"
    "每个子命令是一个工具（与 velquoran-cli 同名），另有 client-version。诊断信息写到标准错误。\n"
    "\n"
    "用法:\n"
    "  velquoran-mcp [选项]\n"
    "\n"
    "选项:\n";

constexpr std::string_view HELP_AFTER_OPTIONS =
    "\n"
    "环境变量 VELQUORAN_LOCAL_API_PORT、VELQUORAN_LOCAL_API_KEY、VELQUORAN_CLI_TIMEOUT 与\n"
    "velquoran-cli 的含义相同。\n";
// clang-format on

constexpr HelpLayout HELP = {HELP_BEFORE_OPTIONS, MCP_OPTIONS, HELP_AFTER_OPTIONS};

}  // namespace

const std::string_view MCP_HELP_TEXT(COMPOSED_HELP<HELP>.data(), COMPOSED_HELP<HELP>.size());

std::expected<McpOptions, std::string> read_mcp_options(std::span<const std::string> arguments) {
  McpOptions options;
  const auto read_other = [&options](std::span<const std::string> arguments,
                                     std::size_t i) -> std::expected<std::size_t, std::string> {
    const std::string_view a = arguments[i];
    if (a == HELP_OPTION.short_name || a == HELP_OPTION.long_name) {
      options.help_requested = true;
    } else if (a == VERSION_OPTION.short_name || a == VERSION_OPTION.long_name) {
      options.version_requested = true;
    } else if (a.starts_with('-')) {
      return std::unexpected("未知选项: " + std::string(a));
    } else {
      return std::unexpected("多余的参数: " + std::string(a));
    }
    return 1;
  };
  if (auto read = read_call_settings(arguments, options, read_other); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return options;
}

}  // namespace velquoran
