#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli/build_manifest.h"
#include "catalogue/catalogue.h"

namespace velquoran {

inline constexpr std::string_view DOCS_ADDRESS_FALLBACK = "未配置 cli-docs";

// The general help without its last part, the documentation address and a line feed.
extern const std::string_view GENERAL_HELP_TEXT;

// The "cli-docs" address of the build manifest, or DOCS_ADDRESS_FALLBACK.
std::string find_docs_address();
std::string find_docs_address_in(std::string_view manifest);

// The texts as printed, each ending with one line feed.
std::string general_help_text();
std::string command_help_text(const CommandSpec& command);
std::string client_version_help_text();

// Each writes its whole text at once; the error is a failed write to standard output.
std::expected<void, std::string> print_general_help();
std::expected<void, std::string> print_client_version_help();
// A name not in the catalogue writes "未知子命令: <name>" to standard error instead.
std::expected<void, std::string> print_command_help(std::string_view name,
                                                    const CommandCatalogue& catalogue);

}  // namespace velquoran
