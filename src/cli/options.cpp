#include "cli/options.h"

#include <string_view>

namespace velquoran {

std::expected<CliOptions, std::string> read_cli_options(std::span<const std::string> arguments) {
  CliOptions options;
  if (auto read = read_call_settings_from_environment(options); !read) {
    return std::unexpected(std::move(read.error()));
  }

  std::size_t i = 0;
  while (i < arguments.size()) {
    const std::string_view a = arguments[i];
    auto taken = read_call_option(arguments, i, options);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken > 0) {
      i += *taken;
      continue;
    }
    if (a == "-V" || a == "--version") {
      options.version_requested = true;
    } else if (a == "-h" || a == "--help") {
      options.help_requested = true;
    } else if (a == "--json-stdin") {
      options.json_stdin = true;
    } else if (a.starts_with("--json=") || a.starts_with("-j=")) {
      options.json_text = std::string(a.substr(a.find('=') + 1));
    } else if (a == "-j" || a == "--json") {
      auto value = take_option_value(arguments, i, a);
      if (!value) return std::unexpected(std::move(value.error()));
      options.json_text = std::move(*value);
      ++i;  // the value is consumed with its option
    } else if (a.starts_with('-')) {
      return std::unexpected("未知选项: " + std::string(a));
    } else {
      options.positionals.emplace_back(a);
    }
    ++i;
  }
  return options;
}

}  // namespace velquoran
