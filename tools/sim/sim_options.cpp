/*
 * Turns the command line into a SimOptions and lays out the help text. read_sim_options matches
 * the flags itself; for anything else it looks the name up in SIM_OPTIONS, finds the value and
 * hands both to take_value, which checks the value and stores it. The first bad argument ends the
 * reading with its error. Files are only named here, not opened, and paths_named_in gathers the
 * endpoint paths from the finished options.
 */
#include "sim/sim_options.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

namespace velquoran {

namespace {

// Ten minutes. The error text for --latency spells the limit out, so the two have to change
// together.
constexpr std::uint64_t MAX_LATENCY_MS = 600000;
constexpr std::string_view DEFAULT_FAILURE_MSG = "[velquoran-sim] failure injected with --fail";

// A whole decimal number within [low, high].
std::optional<std::uint64_t> bounded_number(std::string_view text, std::uint64_t low,
                                            std::uint64_t high) {
  // from_chars takes no sign or leading space for an unsigned type and reports overflow as an
  // error. It stops at the first non-digit, so "70x" parses as 70 and is refused only because `at`
  // is not the end.
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, n);
  if (text.empty() || error != std::errc() || at != end || n < low || n > high) return {};
  return n;
}

// Returns the unexpected itself, so callers with different value types can return it directly. A
// port of 70000 gives "--port: '70000' is not a port number (0-65535)".
std::unexpected<std::string> bad_value(std::string_view option, std::string_view value,
                                       std::string_view wanted) {
  return std::unexpected(std::string(option) + ": '" + std::string(value) + "' is not " +
                         std::string(wanted));
}

// "PATH=REST" with a PATH that begins with "/"; the error names the option.
std::expected<std::pair<std::string_view, std::string_view>, std::string> path_and_rest(
    std::string_view option, std::string_view value, std::string_view wanted) {
  // The first "=" splits, so the rest may hold more of them: "/a=5:x=y" gives "/a" and "5:x=y".
  // Both views point into `value` and are good only as long as its text is.
  const std::size_t equals = value.find('=');
  if (equals == std::string_view::npos || !value.starts_with('/')) {
    return bad_value(option, value, wanted);
  }
  return std::pair(value.substr(0, equals), value.substr(equals + 1));
}

// `name` must be a SIM_OPTIONS row that takes a value, as the caller has checked: the last branch
// reads whatever is left as --exit-after, so a new row needs a branch of its own before it. Each
// branch checks before it stores, and a repeated option replaces the earlier value, per path where
// the option names one.
std::expected<void, std::string> take_value(SimOptions& options, std::string_view name,
                                            std::string_view value) {
  if (name == "--port") {
    const auto port = bounded_number(value, 0, std::numeric_limits<std::uint16_t>::max());
    if (!port) return bad_value(name, value, "a port number (0-65535)");
    options.port = static_cast<std::uint16_t>(*port);
  } else if (name == "--api-key") {
    options.api_key = std::string(value);
  } else if (name == "--latency") {
    // An empty path stands for the form without "=". It cannot be confused with the other form,
    // since path_and_rest lets through only paths that begin with "/". "250" sets the general
    // latency, "/a=250" that of /a alone.
    std::string_view path;
    std::string_view ms_text = value;
    if (value.find('=') != std::string_view::npos) {
      const auto split = path_and_rest(name, value, "PATH=MS or MS");
      if (!split) return std::unexpected(split.error());
      std::tie(path, ms_text) = *split;
    }
    const auto ms = bounded_number(ms_text, 0, MAX_LATENCY_MS);
    if (!ms) return bad_value(name, value, "a number of milliseconds (0-600000), or PATH=MS");
    if (path.empty()) {
      options.latency = std::chrono::milliseconds(*ms);
    } else {
      options.path_latency[std::string(path)] = std::chrono::milliseconds(*ms);
    }
  } else if (name == "--http-status") {
    const auto status = bounded_number(value, 200, 599);
    if (!status) return bad_value(name, value, "an HTTP status (200-599)");
    options.http_status = static_cast<int>(*status);
  } else if (name == "--fail") {
    const auto split = path_and_rest(name, value, "PATH=CODE[:MSG]");
    if (!split) return std::unexpected(split.error());
    const auto [path, rest] = *split;
    // Only the first colon splits, so "/a=-5:x:y" gives code -5 and the message "x:y". Without a
    // colon, substr takes the whole rest as the code and the default message is used; "/a=5:"
    // gives an empty message.
    const std::size_t colon = rest.find(':');
    const std::string_view code_text = rest.substr(0, colon);
    std::int64_t code = 0;
    const char* end = code_text.data() + code_text.size();
    const auto [at, error] = std::from_chars(code_text.data(), end, code);
    if (code_text.empty() || error != std::errc() || at != end) {
      return bad_value(name, value, "PATH=CODE[:MSG] with a whole-number CODE");
    }
    options.failures[std::string(path)] = SimInjectedFailure{
        .code = code,
        .msg = colon == std::string_view::npos ? std::string(DEFAULT_FAILURE_MSG)
                                               : std::string(rest.substr(colon + 1)),
    };
  } else if (name == "--raw") {
    const auto split = path_and_rest(name, value, "PATH=FILE");
    // A missing "=", a bad path and an empty file name share one message.
    if (!split || split->second.empty()) return bad_value(name, value, "PATH=FILE");
    options.raw_files[std::string(split->first)] = std::string(split->second);
  } else if (name == "--drop") {
    if (!value.starts_with('/')) return bad_value(name, value, "a path beginning with /");
    options.drops.insert(std::string(value));
  } else if (name == "--ipc") {
    if (value == "normal") {
      options.ipc_mode = SimIpcMode::kNormal;
    } else if (value == "silent") {
      options.ipc_mode = SimIpcMode::kSilent;
    } else if (value == "garbage") {
      options.ipc_mode = SimIpcMode::kGarbage;
    } else if (value == "none") {
      options.ipc_mode = SimIpcMode::kNone;
    } else if (value.starts_with("port=")) {
      options.ipc_mode = SimIpcMode::kPort;
      // Drops the five characters of "port=". The text is kept unchecked, so it may be empty or
      // not a number.
      options.ipc_port_text = std::string(value.substr(5));
    } else {
      return bad_value(name, value, "normal, silent, garbage, none or port=TEXT");
    }
  } else if (name == "--client-version") {
    options.client_version = std::string(value);
  } else if (name == "--log" || name == "--state" || name == "--save-state" || name == "--faults" ||
             name == "--port-file") {
    // Refuses the "--log=" form. The conditional below yields the chosen member itself, because
    // its branches are all std::string lvalues, so the assignment writes into `options`.
    if (value.empty()) return bad_value(name, value, "a file name");
    (name == "--log"          ? options.log_file
     : name == "--state"      ? options.state_file
     : name == "--save-state" ? options.save_state_file
     : name == "--faults"     ? options.faults_file
                              : options.port_file) = std::string(value);
  } else {
    // --exit-after, the one name left: from one second to 365 days, with 0 refused.
    const auto seconds = bounded_number(value, 1, 86400 * 365);
    if (!seconds) return bad_value(name, value, "a positive number of seconds");
    options.exit_after = std::chrono::seconds(*seconds);
  }
  return {};
}

}  // namespace

std::expected<SimOptions, std::string> read_sim_options(std::span<const std::string> arguments) {
  SimOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // The table holds this row as "-h, --help", which no lookup of a single name would find.
    // Reading goes on after the flag, so a bad argument that follows --help is still an error.
    if (argument == "-h" || argument == "--help") {
      options.help_requested = true;
      continue;
    }
    if (argument == "-V" || argument == "--version") {
      options.version_requested = true;
      continue;
    }
    // Writes the same field as --ipc, so whichever of the two comes last wins.
    if (argument == "--no-ipc") {
      options.ipc_mode = SimIpcMode::kNone;
      continue;
    }
    if (argument == "--no-admin") {
      options.admin = false;
      continue;
    }
    if (argument == "--quiet") {
      options.quiet = true;
      continue;
    }
    // Splits at the first "=", so "--latency=/a=5" gives the name "--latency" and the value
    // "/a=5". Without one, substr takes the whole argument as the name.
    const std::size_t equals = argument.find('=');
    const std::string_view name = argument.substr(0, equals);
    const auto row = std::ranges::find(SIM_OPTIONS, name, &SimOptionRow::name);
    // A flag's row has an empty value_name, so "--quiet=1" ends here as unknown although its name
    // is in the table. The end test must come before the row is read.
    if (!name.starts_with("--") || row == std::end(SIM_OPTIONS) || row->value_name.empty()) {
      return std::unexpected("unknown argument: " + std::string(argument));
    }
    std::string_view value;
    // "--api-key=" passes an empty value on, which is not the same as a missing one.
    if (equals != std::string_view::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      // Advancing `i` keeps the value from being read as an option of its own. It is taken
      // whatever it looks like, so "--log --quiet" logs to a file named "--quiet".
      value = arguments[++i];
    } else {
      return std::unexpected(std::string(name) + " needs a value");
    }
    if (auto taken = take_value(options, name, value); !taken) {
      return std::unexpected(taken.error());
    }
  }
  return options;
}

std::vector<std::string> paths_named_in(const SimOptions& options) {
  // A path named by two options is listed twice, and the order follows the four containers;
  // rules_from_options sorts and removes the repeats itself.
  std::vector<std::string> paths;
  for (const auto& [path, latency] : options.path_latency) paths.push_back(path);
  for (const auto& [path, failure] : options.failures) paths.push_back(path);
  for (const auto& [path, file] : options.raw_files) paths.push_back(path);
  for (const std::string& path : options.drops) paths.push_back(path);
  return paths;
}

std::string sim_help_text() {
  constexpr std::size_t DESCRIPTION_COLUMN = 28;
  constexpr std::size_t LINE_WIDTH = 80;
  std::string text =
      std::string(SIM_PROGRAM_NAME) + ": " + std::string(SIM_TAGLINE) +
      ".\n\n"
      "Usage: velquoran-sim [options]\n\n"
      "It serves the Local API over HTTP on 127.0.0.1 and answers \"getPort\" and\n"
      "\"getVersion\" on /tmp/Velquoran-cli, keeping a small in-memory model of\n"
      "environments, groups and open browsers. Connections are served side by side.\n"
      "Fault rules, the requests received and the model can be read and changed\n"
      "while it runs through the admin API under /__sim/ on the same port.\n"
      "Every reply object it writes carries \"simulated\": true. A path is an\n"
      "endpoint's path, such as /api/v1/browser/start. Stop it with Ctrl-C or\n"
      "SIGTERM.\n\n"
      "Options:\n";
  for (const SimOptionRow& option : SIM_OPTIONS) {
    std::string line = "  " + std::string(option.name);
    if (!option.value_name.empty()) {
      line += ' ';
      line += option.value_name;
    }
    // "  --port <n>" is 12 characters and gets 16 spaces to reach column 28. A name that already
    // fills the column gets two spaces, so it never runs into its description.
    line += line.size() < DESCRIPTION_COLUMN ? std::string(DESCRIPTION_COLUMN - line.size(), ' ')
                                             : std::string("  ");
    // Words go on while they fit, then on a new line under the description column.
    std::string_view words = option.description;
    bool line_has_word = false;
    while (!words.empty()) {
      const std::size_t space = words.find(' ');
      const std::string_view word = words.substr(0, space);
      words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
      // The 1 is the space before the word, so a line may be exactly 80 characters. Testing
      // line_has_word first puts a word too long for any line on the current one instead of
      // breaking again and again before it.
      if (line_has_word && line.size() + 1 + word.size() > LINE_WIDTH) {
        text += line + "\n";
        line = std::string(DESCRIPTION_COLUMN, ' ');
        line_has_word = false;
      }
      if (line_has_word) line += ' ';
      line += word;
      line_has_word = true;
    }
    // Writes out the last line, which the loop leaves unfinished; it also gives the help its
    // closing line feed.
    text += line + "\n";
  }
  return text;
}

}  // namespace velquoran
