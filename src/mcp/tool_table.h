#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "json/json.h"

namespace velquoran {

// The tool that asks the desktop client for its version over IPC: the one tool that is not a
// catalogue entry.
inline constexpr std::string_view CLIENT_VERSION_TOOL = "client-version";

// The request-body members a description names as "name=" (the catalogue's "常用 containerCode="),
// in the order they appear.
std::vector<std::string> members_named_in(std::string_view description);

// One tool per catalogue entry, named as its subcommand, then client-version: the tools/list
// result, all in one page.
JsonValue list_tools(const CommandCatalogue& catalogue);

bool is_known_tool(const CommandCatalogue& catalogue, std::string_view name);

}  // namespace velquoran
