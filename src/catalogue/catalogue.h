#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquoran {

struct CommandSpec {
  std::string name;
  std::string path;  // always begins "/api/v1/"
  std::string description;
};

// Entries in ascending byte order of their names, each name once.
struct CommandCatalogue {
  std::vector<CommandSpec> entries;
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

// From the embedded text; a decoding warning goes to standard error.
CommandCatalogue build_command_catalogue();

// The catalogue of `entries` taken in their order: where a name repeats, the later entry's
// path and description replace the earlier ones'.
CommandCatalogue make_command_catalogue(std::vector<CommandSpec> entries);

// Exact, case-sensitive lookup.
const CommandSpec* find_command(const CommandCatalogue& catalogue, std::string_view name);

// "/api/v1/a/b" -> "a-b"; nothing for a path without PROXY_PATH_PREFIX.
std::optional<std::string> proxy_command_name(std::string_view path);

}  // namespace velquoran
