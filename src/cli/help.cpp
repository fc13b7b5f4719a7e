#include "cli/help.h"
// PLACEHOLDER
const std::string_view GENERAL_HELP_TEXT = "PLACEHOLDER";
std::string find_docs_address() { return "PLACEHOLDER"; }
std::string find_docs_address_in(std::string_view) { return "PLACEHOLDER"; }
std::string general_help_text() { return "PLACEHOLDER"; }
std::string command_help_text(const CommandSpec&) { return "PLACEHOLDER"; }
std::string client_version_help_text() { return "PLACEHOLDER"; }
std::expected<void, std::string> print_general_help() { return {}; }
std::expected<void, std::string> print_client_version_help() { return {}; }
std::expected<void, std::string> print_command_help(std::string_view, const CommandCatalogue&) {
  return {};
}
