#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "localapi/call_settings.h"

namespace velquoran {

// The global options of one run, read once and only read afterwards: the call's settings and
// what only the command line has.
struct CliOptions : CallSettings {
  std::vector<std::string> positionals;  // the subcommand first, then its key=value arguments
  std::optional<std::string> json_text;
  bool json_stdin = false;
  bool help_requested = false;
  bool version_requested = false;
};

// Reads VELQUORAN_CLI_TIMEOUT and VELQUORAN_LOCAL_API_PORT, then the whole argument list.
// The first faulty argument decides the error message.
std::expected<CliOptions, std::string> read_cli_options(std::span<const std::string> arguments);

}  // namespace velquoran
