#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"

namespace velquoran {

// Builds the command reference, the manual pages and the shell completions from what the
// program itself knows: the catalogue, its general help text and its per-subcommand help.
// Nothing here keeps a list of its own, so the documents cannot drift from the program.

struct HelpOption {
  std::string short_name;  // "-p", or empty
  std::string long_name;   // "--port"
  std::string value_name;  // "<n>", or empty for a flag
  std::string description;
};

// A subcommand that is not in the catalogue: "client-version" and "help".
struct SpecialCommand {
  std::string name;
  std::string description;
  std::string example;
};

// The parts of the general help that the documents reuse.
struct HelpSections {
  std::vector<std::string> prerequisites;  // "使用前请确认:" lines, without indentation
  std::vector<std::string> examples;       // "常用示例:" command lines
  std::vector<std::string> usage;          // "用法:" lines
  std::vector<HelpOption> options;
  std::vector<SpecialCommand> special_commands;
};

// Reads the sections of a general help text. Fails when a section is missing or an option
// line has a shape it does not know, so a changed help text stops the build instead of
// producing thin documents.
std::expected<HelpSections, std::string> read_help_sections(std::string_view help_text);

// The example command lines of one subcommand's help ("velquoran-cli ..."), without
// indentation.
std::vector<std::string> command_examples(const CommandSpec& command);

struct DocsInput {
  HelpSections help;
  CommandCatalogue catalogue;
  std::string version;
  std::string docs_address;
};

std::expected<DocsInput, std::string> gather_docs_input();

std::string render_commands_markdown(const DocsInput& input);
std::string render_cli_man_page(const DocsInput& input);
std::string render_sim_man_page(const DocsInput& input);
std::string render_bash_completion(const DocsInput& input);
std::string render_zsh_completion(const DocsInput& input);
std::string render_fish_completion(const DocsInput& input);

}  // namespace velquoran
