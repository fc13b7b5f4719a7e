#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "localapi/call_settings.h"

namespace velquoran {

// The server's options: the call's settings, as velquoran-cli reads them, and help and version.
struct McpOptions : CallSettings {
  bool help_requested = false;
  bool version_requested = false;
};

// Reads VELQUORAN_CLI_TIMEOUT and VELQUORAN_LOCAL_API_PORT, then the arguments; the first
// faulty argument decides the error message.
std::expected<McpOptions, std::string> read_mcp_options(std::span<const std::string> arguments);

// What velquoran-mcp --help prints.
extern const std::string_view MCP_HELP_TEXT;

}  // namespace velquoran
