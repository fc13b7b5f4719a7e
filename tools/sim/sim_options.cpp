#include "sim/sim_options.h"

#include <charconv>
#include <limits>

namespace velquoran {

namespace {

// A whole decimal number within [low, high].
std::optional<std::uint64_t> bounded_number(std::string_view text, std::uint64_t low,
                                            std::uint64_t high) {
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, n);
  if (text.empty() || error != std::errc() || at != end || n < low || n > high) return {};
  return n;
}

std::unexpected<std::string> bad_value(std::string_view option, std::string_view value,
                                       std::string_view wanted) {
  return std::unexpected(std::string(option) + ": '" + std::string(value) + "' is not " +
                         std::string(wanted));
}

}  // namespace

std::expected<SimOptions, std::string> read_sim_options(std::span<const std::string> arguments) {
  SimOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == "-h" || argument == "--help") {
      options.help_requested = true;
      continue;
    }
    if (argument == "-V" || argument == "--version") {
      options.version_requested = true;
      continue;
    }
    if (argument == "--no-ipc") {
      options.serve_ipc = false;
      continue;
    }
    if (argument == "--quiet") {
      options.quiet = true;
      continue;
    }
    const std::size_t equals = argument.find('=');
    const std::string_view name = argument.substr(0, equals);
    std::string_view value;
    const bool takes_value = name == "--port" || name == "--api-key" || name == "--latency" ||
                             name == "--http-status" || name == "--client-version" ||
                             name == "--exit-after";
    if (!takes_value) return std::unexpected("unknown argument: " + std::string(argument));
    if (equals != std::string_view::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    } else {
      return std::unexpected(std::string(name) + " needs a value");
    }

    if (name == "--port") {
      const auto port = bounded_number(value, 0, std::numeric_limits<std::uint16_t>::max());
      if (!port) return bad_value(name, value, "a port number (0-65535)");
      options.port = static_cast<std::uint16_t>(*port);
    } else if (name == "--api-key") {
      options.api_key = std::string(value);
    } else if (name == "--latency") {
      const auto ms = bounded_number(value, 0, 600000);
      if (!ms) return bad_value(name, value, "a number of milliseconds (0-600000)");
      options.latency = std::chrono::milliseconds(*ms);
    } else if (name == "--http-status") {
      const auto status = bounded_number(value, 200, 599);
      if (!status) return bad_value(name, value, "an HTTP status (200-599)");
      options.http_status = static_cast<int>(*status);
    } else if (name == "--client-version") {
      options.client_version = std::string(value);
    } else {
      const auto seconds = bounded_number(value, 1, 86400 * 365);
      if (!seconds) return bad_value(name, value, "a positive number of seconds");
      options.exit_after = std::chrono::seconds(*seconds);
    }
  }
  return options;
}

std::string sim_help_text() {
  std::string text = std::string(SIM_PROGRAM_NAME) + ": " + std::string(SIM_TAGLINE) +
                     ".\n\n"
                     "Usage: velquoran-sim [options]\n\n"
                     "It serves the Local API over HTTP on 127.0.0.1 and answers \"getPort\" and\n"
                     "\"getVersion\" on /tmp/Velquoran-cli, keeping a small in-memory model of\n"
                     "environments, groups and open browsers. Stop it with Ctrl-C or SIGTERM.\n\n"
                     "Options:\n";
  for (const SimOptionSpec& option : SIM_OPTION_SPECS) {
    std::string left = "  " + std::string(option.name);
    if (!option.value_name.empty()) {
      left += ' ';
      left += option.value_name;
    }
    if (left.size() < 28)
      left.resize(28, ' ');
    else
      left += "  ";
    text += left + std::string(option.description) + "\n";
  }
  return text;
}

}  // namespace velquoran
