#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquoran {

// The texts lie in the catalogue that holds the entry, or in the program's constants.
struct CommandSpec {
  std::string_view name;
  std::string_view path;  // always begins "/api/v1/"
  std::string_view description;
};

// Entries in ascending byte order of their names, each name once. A catalogue decoded from an
// endpoint list owns the texts it made for its entries (the proxies'), all in one block, and can
// therefore be moved but not copied; the one made at build time views the program's constants.
struct CommandCatalogue {
  std::vector<CommandSpec> entries;
  std::unique_ptr<char[]> texts;
};

inline constexpr std::string_view PROXY_PATH_PREFIX = "/api/v1/";

// The embedded endpoint list from which the pass-through subcommands are made.
extern const std::string_view PROXY_CATALOGUE_JSON;

struct CatalogueBuild {
  CommandCatalogue catalogue;
  std::optional<std::string> warning;  // the whole warning line, without its line feed
};

// The built-ins plus the proxies decoded from `proxy_catalogue_json`; when that text does
// not decode, the built-ins alone and the warning line.
CatalogueBuild build_command_catalogue_from(std::string_view proxy_catalogue_json);

// From the embedded text, as build_command_catalogue_from makes it, and a decoding warning to
// standard error. The catalogue is made when the program is built (catalogue_table.h): a run
// copies a table.
CommandCatalogue build_command_catalogue();

// The catalogue of `entries` taken in their order: where a name repeats, the later entry's
// path and description replace the earlier ones'. Their texts must outlive it.
CommandCatalogue make_command_catalogue(std::vector<CommandSpec> entries);

// Exact, case-sensitive lookup.
const CommandSpec* find_command(const CommandCatalogue& catalogue, std::string_view name);

// "/api/v1/a/b" -> "a-b"; nothing for a path without PROXY_PATH_PREFIX.
std::optional<std::string> proxy_command_name(std::string_view path);

}  // namespace velquoran
