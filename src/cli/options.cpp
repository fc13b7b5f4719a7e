#include "cli/options.h"
// PLACEHOLDER
std::expected<CliOptions, std::string> read_cli_options(std::span<const std::string>) {
  return std::unexpected(std::string("PLACEHOLDER"));
}
std::expected<std::string, std::string> take_option_value(std::span<const std::string>,
                                                           std::size_t, std::string_view) {
  return std::unexpected(std::string("PLACEHOLDER"));
}
std::expected<std::uint64_t, std::string> parse_timeout_seconds(std::string_view,
                                                                std::string_view) {
  return std::unexpected(std::string("PLACEHOLDER"));
}
std::string resolve_local_api_key(const CliOptions&) { return "PLACEHOLDER"; }
