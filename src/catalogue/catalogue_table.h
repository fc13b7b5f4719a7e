#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "catalogue/catalogue.h"

namespace velquoran {

// The catalogue of the embedded endpoint list, made at build time by
// table/generate_catalogue_table.cpp: the entries of
// build_command_catalogue_from(PROXY_CATALOGUE_JSON), in their order, and its warning line.
extern const std::span<const CommandSpec> CATALOGUE_TABLE_ENTRIES;
extern const std::optional<std::string_view> CATALOGUE_TABLE_WARNING;

}  // namespace velquoran
