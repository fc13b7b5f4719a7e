#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquoran {

inline constexpr std::string_view SIM_PROGRAM_NAME = "velquoran-sim";
inline constexpr std::uint16_t SIM_DEFAULT_PORT = 6873;
inline constexpr std::string_view SIM_DEFAULT_CLIENT_VERSION = "0.1.0-sim";

// What the simulator is, in one line; the banner and the help begin with it.
inline constexpr std::string_view SIM_TAGLINE =
    "a desktop-client simulator for trying velquoran-cli and testing scripts; "
    "it is NOT the Velquoran desktop client";

struct SimOptionRow {
  std::string_view name;        // "--port"
  std::string_view value_name;  // "<n>", empty for a flag
  std::string_view description;
};

// The options in the order the help lists them; the parser, the help, the manual page and the
// completions read this.
inline constexpr SimOptionRow SIM_OPTIONS[] = {
    {"--port", "<n>", "Local API port on 127.0.0.1 (default 6873; 0 picks a free one)"},
    {"--api-key", "<key>", "require this key in the \"authorization\" header; others get code 401"},
    {"--latency", "<[path=]ms>",
     "wait this long before each Local API reply, or before the replies of one path "
     "(repeatable; default 0)"},
    {"--http-status", "<code>",
     "answer every Local API request with this HTTP status (200-599); outside 2xx the reply's "
     "\"code\" is the status too, unless --fail sets it"},
    {"--fail", "<path=code[:msg]>",
     "that endpoint answers HTTP 200 with {\"code\": code, \"msg\": msg} (repeatable)"},
    {"--raw", "<path=file>",
     "that endpoint answers the file's bytes as its body, JSON or not (repeatable)"},
    {"--drop", "<path>", "that endpoint closes the connection without a reply (repeatable)"},
    {"--ipc", "<mode>",
     "/tmp/Velquoran-cli: normal (default), silent (accepts, never answers), garbage (answers "
     "bytes that are not JSON), none (no socket), port=TEXT (getPort answers TEXT)"},
    {"--no-ipc", "", "same as --ipc none"},
    {"--client-version", "<text>", "version reported by \"getVersion\" (default 0.1.0-sim)"},
    {"--faults", "<file>",
     "add the fault rules of this JSON file (an array of the rules POST /__sim/faults takes) "
     "at start"},
    {"--no-admin", "", "do not serve the admin API under /__sim/"},
    {"--log", "<file>",
     "append one JSON object per Local API request to the file (- for standard output, in "
     "place of the per-request lines): time, method, path, authorization (present or not, "
     "never its value), body (its JSON value), status, code"},
    {"--state", "<file>", "load the environments and groups from this JSON file at start"},
    {"--save-state", "<file>", "write the environments and groups to this JSON file on exit"},
    {"--port-file", "<file>",
     "once both servers listen, write the Local API port and a line feed to this file (whole "
     "at once); removed on exit"},
    {"--exit-after", "<seconds>", "stop by itself after this many seconds"},
    {"--quiet", "", "do not print a line per request"},
    {"-h, --help", "", "show this help"},
    {"-V, --version", "", "show the simulator's version"},
};

// What --fail makes an endpoint answer.
struct SimInjectedFailure {
  std::int64_t code = 0;
  std::string msg;
};

enum class SimIpcMode { kNormal, kSilent, kGarbage, kNone, kPort };

struct SimOptions {
  std::uint16_t port = SIM_DEFAULT_PORT;
  std::string api_key;
  std::chrono::milliseconds latency{0};
  std::map<std::string, std::chrono::milliseconds, std::less<>> path_latency;
  std::optional<int> http_status;
  std::map<std::string, SimInjectedFailure, std::less<>> failures;
  std::map<std::string, std::string, std::less<>> raw_files;  // endpoint path -> file name
  std::set<std::string, std::less<>> drops;
  SimIpcMode ipc_mode = SimIpcMode::kNormal;
  std::string ipc_port_text;  // with kPort
  std::string client_version{SIM_DEFAULT_CLIENT_VERSION};
  std::string faults_file;
  bool admin = true;
  std::string log_file;  // "-": standard output
  std::string state_file;
  std::string save_state_file;
  std::string port_file;
  std::optional<std::chrono::seconds> exit_after;
  bool quiet = false;
  bool help_requested = false;
  bool version_requested = false;
};

// The endpoint paths that --fail, --raw, --drop and --latency name, for a check against the
// catalogue.
std::vector<std::string> paths_named_in(const SimOptions& options);

// Reads the arguments after the program name. Value options take the next argument or an
// "=" form ("--port=7000"); a path must begin with "/". The error is one line without the
// program name.
std::expected<SimOptions, std::string> read_sim_options(std::span<const std::string> arguments);

// The whole help text, ending with a line feed.
std::string sim_help_text();

}  // namespace velquoran
