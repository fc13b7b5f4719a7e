// The generated documents against the program's own catalogue and help text.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/help.h"
#include "docgen/docgen.h"

namespace velquoran {

namespace {

TEST(DocgenHelpSections, ReadsEveryOptionOfTheGeneralHelp) {
  const auto sections = read_help_sections(GENERAL_HELP_TEXT);
  ASSERT_TRUE(sections.has_value()) << sections.error();
  std::vector<std::string> spelled;
  for (const HelpOption& option : sections->options) {
    spelled.push_back(option.short_name + "|" + option.long_name + "|" + option.value_name);
  }
  EXPECT_EQ(spelled,
            (std::vector<std::string>{"-p|--port|<n>", "-H|--host|<h>", "|--local-api-key|<key>",
                                      "|--timeout|<seconds>", "-j|--json|<json>", "|--json-stdin|",
                                      "-h|--help|", "-V|--version|"}));
  EXPECT_EQ(sections->options.front().description,
            "Local API 端口（默认通过 IPC 自动读取；读不到时使用 6873）");
  ASSERT_EQ(sections->special_commands.size(), 1u);
  EXPECT_EQ(sections->special_commands[0].name, "client-version");
  EXPECT_EQ(sections->examples.front(), "velquoran-cli client-version");
}

TEST(DocgenHelpSections, AChangedHelpTextStopsTheGenerator) {
  EXPECT_FALSE(read_help_sections("用法:\n  velquoran-cli\n").has_value());
  std::string odd_option(GENERAL_HELP_TEXT);
  odd_option.replace(odd_option.find("  -p, --port <n>"), 16, "  port option   ");
  EXPECT_FALSE(read_help_sections(odd_option).has_value());
}

// Every subcommand appears in every document that lists them.
TEST(DocgenOutputs, EverySubcommandIsInEveryDocument) {
  const auto input = gather_docs_input();
  ASSERT_TRUE(input.has_value()) << input.error();
  ASSERT_EQ(input->catalogue.entries.size(), 69u);

  const std::string markdown = render_commands_markdown(*input);
  const std::string man = render_cli_man_page(*input);
  const std::string bash = render_bash_completion(*input);
  const std::string zsh = render_zsh_completion(*input);
  const std::string fish = render_fish_completion(*input);
  auto roff_name = [](std::string name) {
    std::string out;
    for (const char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
  };
  std::vector<std::string> names = {"client-version", "help"};
  for (const CommandSpec& command : input->catalogue.entries) {
    SCOPED_TRACE(command.name);
    names.push_back(command.name);
    EXPECT_NE(markdown.find("### `" + command.name + "`\n\n- Path: `POST " + command.path +
                            "`\n- 说明: " + command.description + "\n"),
              std::string::npos);
    EXPECT_NE(markdown.find("velquoran-cli " + command.name + " containerCode="),
              std::string::npos);
    EXPECT_NE(man.find(".B " + roff_name(command.name) + "\n" + roff_name("POST " + command.path)),
              std::string::npos);
    EXPECT_NE(zsh.find("'" + command.name + ":" + command.description + "'"), std::string::npos);
    EXPECT_NE(fish.find("-n __velquoran_cli_needs_subcommand -a " + command.name + " -d '" +
                        command.description + "'"),
              std::string::npos);
  }
  std::string word_list;
  for (const std::string& name : names) word_list += (word_list.empty() ? "" : " ") + name;
  EXPECT_NE(bash.find("local subcommands='" + word_list + "'"), std::string::npos) << bash;
  EXPECT_NE(markdown.find("71 subcommands"), std::string::npos);
}

TEST(DocgenOutputs, ManPageLinesNeverStartAsRoffRequestsByAccident) {
  const auto input = gather_docs_input();
  ASSERT_TRUE(input.has_value()) << input.error();
  for (const std::string& page : {render_cli_man_page(*input), render_sim_man_page(*input)}) {
    std::size_t start = 0;
    while (start < page.size()) {
      const std::size_t end = page.find('\n', start);
      const std::string line = page.substr(start, end - start);
      start = end == std::string::npos ? page.size() : end + 1;
      if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
      // Requests the renderer writes on purpose.
      const std::string request = line.substr(0, line.find(' '));
      EXPECT_TRUE(request == ".TH" || request == ".SH" || request == ".TP" || request == ".B" ||
                  request == ".BR" || request == ".BI" || request == ".I" || request == ".PP" ||
                  request == ".br" || request == ".nf" || request == ".fi" || request == ".RS" ||
                  request == ".RE" || request == ".\\\"")
          << line;
    }
  }
}

}  // namespace

}  // namespace velquoran
