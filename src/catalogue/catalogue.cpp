#include "catalogue/catalogue.h"
// PLACEHOLDER
const std::string_view PROXY_CATALOGUE_JSON = "PLACEHOLDER";
CatalogueBuild build_command_catalogue_from(std::string_view) { return {}; }
CommandCatalogue build_command_catalogue() { return {}; }
void insert_command(CommandCatalogue&, CommandSpec) {}
const CommandSpec* find_command(const CommandCatalogue&, std::string_view) { return nullptr; }
std::optional<std::string> proxy_command_name(std::string_view) { return std::nullopt; }
