#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "common/option_table.h"
#include "sim/sim_options.h"

namespace velquoran {

// Builds the command reference, the manual pages and the shell completions from what the
// programs themselves know: the catalogue, the option tables of velquoran-cli and
// velquoran-sim, the general help text and the per-subcommand help. Nothing here keeps a list
// of its own, so the documents cannot drift from the programs.

struct HelpOption {
  std::string short_name;  // "-p", or empty
  std::string long_name;   // "--port"
  std::string value_name;  // "<n>", or empty for a flag
  std::string description;
};

// Whether the value of an option names a file ("<file>", "FILE"), so completion offers files.
bool takes_file_value(const HelpOption& option);

// The rows of an option table as the documents take them.
std::vector<HelpOption> help_options_of(std::span<const OptionRow> rows);

// velquoran-cli's global options, in the order of its general help.
std::vector<HelpOption> cli_options();

// velquoran-sim's options, in the order of its help. Fails on a name that is neither "--name"
// nor "-n, --name", so a new shape in the table stops the build instead of reaching the
// documents half understood.
std::expected<std::vector<HelpOption>, std::string> sim_options();
std::expected<std::vector<HelpOption>, std::string> sim_options_from(
    std::span<const SimOptionRow> rows);

// A subcommand that is not in the catalogue: "client-version" and "help".
struct SpecialCommand {
  std::string name;
  std::string description;
  std::string example;
};

// The prose parts of the general help that the documents reuse; its options come from the
// option table instead.
struct HelpSections {
  std::vector<std::string> prerequisites;  // "使用前请确认:" lines, without indentation
  std::vector<std::string> examples;       // "常用示例:" command lines
  std::vector<std::string> usage;          // "用法:" lines
  std::vector<SpecialCommand> special_commands;
};

// Reads the sections of a general help text. Fails when a section is missing or a special
// subcommand line has no description, so a changed help text stops the build instead of
// producing thin documents.
std::expected<HelpSections, std::string> read_help_sections(std::string_view help_text);

// The example command lines of one subcommand's help ("velquoran-cli ..."), without
// indentation.
std::vector<std::string> command_examples(const CommandSpec& command);

struct DocsInput {
  HelpSections help;
  std::vector<HelpOption> cli_options;
  std::vector<HelpOption> sim_options;
  std::vector<HelpOption> mcp_options;
  CommandCatalogue catalogue;
  std::string version;
  std::string docs_address;
};

std::expected<DocsInput, std::string> gather_docs_input();

std::string render_commands_markdown(const DocsInput& input);
std::string render_cli_man_page(const DocsInput& input);
std::string render_sim_man_page(const DocsInput& input);
std::string render_mcp_man_page(const DocsInput& input);
std::string render_bash_completion(const DocsInput& input);
std::string render_zsh_completion(const DocsInput& input);
std::string render_fish_completion(const DocsInput& input);
std::string render_sim_bash_completion(const DocsInput& input);
std::string render_sim_zsh_completion(const DocsInput& input);
std::string render_sim_fish_completion(const DocsInput& input);

}  // namespace velquoran
