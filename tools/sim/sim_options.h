#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velquoran {

inline constexpr std::string_view SIM_PROGRAM_NAME = "velquoran-sim";
inline constexpr std::uint16_t SIM_DEFAULT_PORT = 6873;
inline constexpr std::string_view SIM_DEFAULT_CLIENT_VERSION = "0.1.0-sim";

// What the simulator is, in one line; the banner and the help begin with it.
inline constexpr std::string_view SIM_TAGLINE =
    "a desktop-client simulator for trying velquoran-cli and testing scripts; "
    "it is NOT the Velquoran desktop client";

struct SimOptionSpec {
  std::string_view name;        // "--port"
  std::string_view value_name;  // "<n>", empty for a flag
  std::string_view description;
};

// The options in the order the help lists them; the parser and the manual page read this.
inline constexpr SimOptionSpec SIM_OPTION_SPECS[] = {
    {"--port", "<n>", "Local API port on 127.0.0.1 (default 6873; 0 picks a free one)"},
    {"--api-key", "<key>", "require this key in the \"authorization\" header; others get code 401"},
    {"--latency", "<ms>", "wait this long before each Local API reply (default 0)"},
    {"--http-status", "<code>", "answer every Local API request with this HTTP status (200-599)"},
    {"--client-version", "<text>", "version reported by \"getVersion\" (default 0.1.0-sim)"},
    {"--no-ipc", "", "do not serve /tmp/Velquoran-cli (getPort, getVersion)"},
    {"--exit-after", "<seconds>", "stop by itself after this many seconds"},
    {"--quiet", "", "do not print a line per request"},
    {"-h, --help", "", "show this help"},
    {"-V, --version", "", "show the simulator's version"},
};

struct SimOptions {
  std::uint16_t port = SIM_DEFAULT_PORT;
  std::string api_key;
  std::chrono::milliseconds latency{0};
  std::optional<int> http_status;
  std::string client_version{SIM_DEFAULT_CLIENT_VERSION};
  bool serve_ipc = true;
  std::optional<std::chrono::seconds> exit_after;
  bool quiet = false;
  bool help_requested = false;
  bool version_requested = false;
};

// Reads the arguments after the program name. Value options take the next argument or an
// "=" form ("--port=7000"). The error is one line without the program name.
std::expected<SimOptions, std::string> read_sim_options(std::span<const std::string> arguments);

// The whole help text, ending with a line feed.
std::string sim_help_text();

}  // namespace velquoran
