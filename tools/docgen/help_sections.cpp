#include <algorithm>

#include "cli/global_options.h"
#include "cli/help.h"
#include "common/ascii.h"
#include "docgen/docgen.h"
#include "mcp/mcp_options.h"
#include "sim/sim_options.h"

namespace velquoran {

namespace {

// The views point into text, which has to outlive them. A final newline adds no empty line: "a\n"
// gives one line, "a\n\n" gives "a" and an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // Without this break, end + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view strip_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The lines after `heading` up to the next empty line, stripped of their indentation.
std::expected<std::vector<std::string>, std::string> section(std::string_view text,
                                                             std::string_view heading) {
  const std::vector<std::string_view> lines = split_lines(text);
  // The heading has to be the whole line, without indentation or trailing spaces; the first match
  // counts.
  const auto start = std::ranges::find(lines, heading);
  if (start == lines.end()) {
    return std::unexpected("the help text has no section \"" + std::string(heading) + "\"");
  }
  std::vector<std::string> body;
  // A line of spaces ends the section just as an empty one does.
  for (auto line = start + 1; line != lines.end() && !strip_spaces(*line).empty(); ++line) {
    body.emplace_back(strip_spaces(*line));
  }
  if (body.empty()) {
    return std::unexpected("the help section \"" + std::string(heading) + "\" is empty");
  }
  return body;
}

// "name   description": the two columns are parted by a run of at least two spaces.
std::expected<std::pair<std::string, std::string>, std::string> two_columns(std::string_view line) {
  // The line arrives without indentation, so the first double space is the column gap: "a b   c d"
  // gives "a b" and "c d".
  const std::size_t gap = line.find("  ");
  if (gap == std::string_view::npos) {
    return std::unexpected("no description column in help line \"" + std::string(line) + "\"");
  }
  return std::pair{std::string(line.substr(0, gap)), std::string(strip_spaces(line.substr(gap)))};
}

// The "说明: " line and the lines under "示例:" of a subcommand's help text.
std::pair<std::string, std::vector<std::string>> describe_and_examples(std::string_view text) {
  std::string description;
  std::vector<std::string> examples;
  bool in_examples = false;
  for (const std::string_view line : split_lines(text)) {
    if (line.starts_with("说明: "))
      description = std::string(line.substr(std::string_view("说明: ").size()));
    if (in_examples && !strip_spaces(line).empty()) examples.emplace_back(strip_spaces(line));
    // Set after the check above, so the heading itself is not collected. It is not reset, so
    // examples run to the end of the text, across empty lines.
    if (line == "示例:") in_examples = true;
  }
  return {description, examples};
}

}  // namespace

std::expected<HelpSections, std::string> read_help_sections(std::string_view help_text) {
  HelpSections sections;
  auto prerequisites = section(help_text, "使用前请确认:");
  if (!prerequisites) return std::unexpected(prerequisites.error());
  sections.prerequisites = std::move(*prerequisites);
  auto examples = section(help_text, "常用示例:");
  if (!examples) return std::unexpected(examples.error());
  sections.examples = std::move(*examples);
  auto usage = section(help_text, "用法:");
  if (!usage) return std::unexpected(usage.error());
  sections.usage = std::move(*usage);

  auto special_lines = section(help_text, "特殊子命令:");
  if (!special_lines) return std::unexpected(special_lines.error());
  for (const std::string& line : *special_lines) {
    auto columns = two_columns(line);
    if (!columns) return std::unexpected(columns.error());
    SpecialCommand command{.name = columns->first, .description = columns->second};
    if (command.name == "client-version") {
      // Its own help says more than the one line of the general help.
      auto [description, examples] = describe_and_examples(client_version_help_text());
      // The general help's description stays if the subcommand's own help has none.
      if (!description.empty()) command.description = description;
      if (!examples.empty()) command.example = examples.front();
    }
    if (command.example.empty()) command.example = "velquoran-cli " + command.name;
    sections.special_commands.push_back(std::move(command));
  }
  return sections;
}

bool takes_file_value(const HelpOption& option) {
  std::string name;
  for (const char c : option.value_name) {
    if (c != '<' && c != '>') name += ascii_lower(c);
  }
  return name == "file";
}

std::vector<HelpOption> help_options_of(std::span<const OptionRow> rows) {
  std::vector<HelpOption> options;
  for (const OptionRow& row : rows) {
    options.push_back(HelpOption{
        .short_name = std::string(row.short_name),
        .long_name = std::string(row.long_name),
        .value_name = std::string(row.value_name),
        .description = std::string(row.description),
    });
  }
  return options;
}

std::vector<HelpOption> cli_options() {
  return help_options_of(GLOBAL_OPTIONS);
}

std::expected<std::vector<HelpOption>, std::string> sim_options() {
  return sim_options_from(SIM_OPTIONS);
}

std::expected<std::vector<HelpOption>, std::string> sim_options_from(
    std::span<const SimOptionRow> rows) {
  std::vector<HelpOption> options;
  for (const SimOptionRow& row : rows) {
    HelpOption option{.value_name = std::string(row.value_name),
                      .description = std::string(row.description)};
    std::string_view names = row.name;
    // "-p, --port" splits into "-p" and "--port"; a row without a comma keeps an empty short name.
    if (const std::size_t comma = names.find(", "); comma != std::string_view::npos) {
      option.short_name = std::string(names.substr(0, comma));
      names.remove_prefix(comma + 2);
    }
    option.long_name = std::string(names);
    const bool short_ok =
        option.short_name.empty() || (option.short_name.size() == 2 &&
                                      option.short_name[0] == '-' && option.short_name[1] != '-');
    // A third name would leave its comma in long_name and is refused here, as is a bare "--" or a
    // value written into the name with "=".
    const bool long_ok = option.long_name.size() > 2 && option.long_name.starts_with("--") &&
                         option.long_name.find_first_of(" ,=") == std::string::npos;
    if (!short_ok || !long_ok) {
      return std::unexpected("unexpected name \"" + std::string(row.name) +
                             "\" in the simulator's option table");
    }
    options.push_back(std::move(option));
  }
  return options;
}

std::vector<std::string> command_examples(const CommandSpec& command) {
  return describe_and_examples(command_help_text(command)).second;
}

std::expected<DocsInput, std::string> gather_docs_input() {
  CatalogueBuild built = build_command_catalogue_from(PROXY_CATALOGUE_JSON);
  if (built.warning) return std::unexpected(*built.warning);
  auto help = read_help_sections(GENERAL_HELP_TEXT);
  if (!help) return std::unexpected(help.error());
  auto simulator_options = sim_options();
  if (!simulator_options) return std::unexpected(simulator_options.error());
  help->special_commands.push_back(SpecialCommand{
      .name = "help",
      .description = "Show the general help, or one subcommand's path, description and examples.",
      .example = "velquoran-cli help start-browser",
  });
  return DocsInput{
      .help = std::move(*help),
      .cli_options = cli_options(),
      .sim_options = std::move(*simulator_options),
      .mcp_options = help_options_of(MCP_OPTIONS),
      .catalogue = std::move(built.catalogue),
      .version = std::string(CLI_VERSION),
      .docs_address = find_docs_address(),
  };
}

}  // namespace velquoran
