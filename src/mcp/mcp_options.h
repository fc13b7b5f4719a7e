#pragma once

#include <algorithm>
#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/option_table.h"
#include "localapi/call_settings.h"

namespace velquoran {

// The server's options: the call's settings, as velquoran-cli reads them, and help and version.
struct McpOptions : CallSettings {
  bool help_requested = false;
  bool version_requested = false;
};

// In the order the help lists them; the manual page is written from them too.
inline constexpr auto MCP_OPTIONS = [] {
  std::array<OptionRow, std::size(CALL_OPTIONS) + 2> rows{};
  std::ranges::copy(CALL_OPTIONS, rows.begin());
  rows[std::size(CALL_OPTIONS)] = HELP_OPTION;
  rows[std::size(CALL_OPTIONS) + 1] = VERSION_OPTION;
  return rows;
}();

// Reads VELQUORAN_CLI_TIMEOUT and VELQUORAN_LOCAL_API_PORT, then the arguments; the first
// faulty argument decides the error message.
std::expected<McpOptions, std::string> read_mcp_options(std::span<const std::string> arguments);

// What velquoran-mcp --help prints.
extern const std::string_view MCP_HELP_TEXT;

}  // namespace velquoran
