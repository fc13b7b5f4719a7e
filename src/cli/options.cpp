#include "cli/options.h"

#include <string_view>

namespace velquoran {

std::expected<CliOptions, std::string> read_cli_options(std::span<const std::string> arguments) {
  CliOptions options;
  const auto read_other = [&options](std::span<const std::string> arguments,
                                     std::size_t i) -> std::expected<std::size_t, std::string> {
    const std::string_view a = arguments[i];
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
      return 2;  // the value is consumed with its option
    } else if (a.starts_with('-')) {
      return std::unexpected("未知选项: " + std::string(a));
    } else {
      options.positionals.emplace_back(a);
    }
    return 1;
  };
  if (auto read = read_call_settings(arguments, options, read_other); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return options;
}

}  // namespace velquoran
