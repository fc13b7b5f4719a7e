// The generated documents against the program's own catalogue and help text.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/help.h"
#include "cli/options.h"
#include "docgen/docgen.h"
#include "sim/sim_options.h"

namespace velquoran {

namespace {

// Runs the reader on the real help text, so a change in that text's layout shows up here. Checking
// the first example and the last usage line shows that neither end of those sections is cut off.
TEST(DocgenHelpSections, ReadsTheProseOfTheGeneralHelp) {
  const auto sections = read_help_sections(GENERAL_HELP_TEXT);
  ASSERT_TRUE(sections.has_value()) << sections.error();
  // Fatal, because the next lines index element 0.
  ASSERT_EQ(sections->special_commands.size(), 1u);
  EXPECT_EQ(sections->special_commands[0].name, "client-version");
  // Its own help says more than the general help's line.
  EXPECT_EQ(sections->special_commands[0].description,
            "通过 Velquoran-cli IPC Server 获取当前已启动 Velquoran 客户端版本号");
  EXPECT_EQ(sections->examples.front(), "velquoran-cli client-version");
  EXPECT_EQ(sections->usage.back(), "velquoran-cli help <子命令>");
}

TEST(DocgenHelpSections, AChangedHelpTextStopsTheGenerator) {
  // This text has a usage section but lacks the others, and the reader must report that instead of
  // returning empty lists.
  EXPECT_FALSE(read_help_sections("用法:\n  velquoran-cli\n").has_value());
  // A special subcommand line that lost its description column.
  std::string no_description(GENERAL_HELP_TEXT);
  // The run of spaces after the name picks the line with a description column, not another mention
  // of the same command.
  const std::size_t start = no_description.find("  client-version    ");
  ASSERT_NE(start, std::string::npos);
  // The replaced span ends just before the line feed, so the description goes while the line
  // itself and those after it stay intact.
  no_description.replace(start, no_description.find('\n', start) - start, "  client-version");
  EXPECT_FALSE(read_help_sections(no_description).has_value());
}

// The documents list what the programs accept: every documented spelling gets past the
// program's own parser, alone for a flag and with a value (separate or after "=") otherwise.
TEST(DocgenOptions, EveryDocumentedCliOptionIsOneTheParserAccepts) {
  const std::vector<HelpOption> options = cli_options();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(options.empty());
  for (const HelpOption& option : options) {
    std::vector<std::string> spellings = {option.long_name};
    if (!option.short_name.empty()) spellings.push_back(option.short_name);
    for (const std::string& spelling : spellings) {
      SCOPED_TRACE(spelling);
      using Arguments = std::vector<std::string>;
      // An empty value_name marks a flag. It is tried alone, and the value forms below do not
      // apply to it.
      if (option.value_name.empty()) {
        const Arguments alone = {spelling};
        EXPECT_TRUE(read_cli_options(alone).has_value());
        continue;
      }
      // "5" stands in for every kind of value, so each value option of the command line has to
      // accept it. For "--x" the three forms are "--x 5", "--x=5" and a bare "--x", which must be
      // refused.
      const Arguments separate = {spelling, "5"};
      const Arguments joined = {spelling + "=5"};
      const Arguments missing = {spelling};
      EXPECT_TRUE(read_cli_options(separate).has_value());
      EXPECT_TRUE(read_cli_options(joined).has_value());
      EXPECT_FALSE(read_cli_options(missing).has_value());
    }
  }
}

TEST(DocgenOptions, EveryDocumentedSimOptionIsOneTheParserKnows) {
  const auto options = sim_options();
  ASSERT_TRUE(options.has_value()) << options.error();
  // Each row of the program's own table must give one documented option; the loop alone would not
  // notice a row that was dropped.
  ASSERT_EQ(options->size(), std::size(SIM_OPTIONS));
  for (const HelpOption& option : *options) {
    std::vector<std::string> spellings = {option.long_name};
    if (!option.short_name.empty()) spellings.push_back(option.short_name);
    for (const std::string& spelling : spellings) {
      SCOPED_TRACE(spelling);
      const std::vector<std::string> alone = {spelling};
      // Value options are tried without a value because no single sample would suit them all. The
      // error text then tells a known option from an unknown one.
      const auto read = read_sim_options(alone);
      if (option.value_name.empty()) {
        EXPECT_TRUE(read.has_value()) << read.error();
      } else {
        // Without its value a known value option is refused for that, not as unknown.
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().find("unknown"), std::string::npos) << read.error();
      }
    }
  }
}

// Every subcommand appears in every document that lists them.
TEST(DocgenOutputs, EverySubcommandIsInEveryDocument) {
  const auto input = gather_docs_input();
  ASSERT_TRUE(input.has_value()) << input.error();
  // These 69 entries, with "client-version" and "help" added below, make the 71 subcommands the
  // markdown text must state.
  ASSERT_EQ(input->catalogue.entries.size(), 69u);

  const std::string markdown = render_commands_markdown(*input);
  const std::string man = render_cli_man_page(*input);
  const std::string bash = render_bash_completion(*input);
  const std::string zsh = render_zsh_completion(*input);
  const std::string fish = render_fish_completion(*input);
  // The man page writes each hyphen as "\-", so "client-version" has to be searched for as
  // "client\-version".
  auto roff_name = [](std::string name) {
    std::string out;
    for (const char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
  };
  // The order matters: the two special names come first and the catalogue's follow in its own
  // order, which is the order expected in the bash word list.
  std::vector<std::string> names = {"client-version", "help"};
  for (const CommandSpec& entry : input->catalogue.entries) {
    const struct {
      std::string name, path, description;
    } command{std::string(entry.name), std::string(entry.path), std::string(entry.description)};
    SCOPED_TRACE(command.name);
    names.push_back(command.name);
    // Heading, path and description are matched as one block, so a description placed under the
    // wrong subcommand is not accepted.
    EXPECT_NE(markdown.find("### `" + command.name + "`\n\n- Path: `POST " + command.path +
                            "`\n- 说明: " + command.description + "\n"),
              std::string::npos);
    EXPECT_NE(markdown.find("velquoran-cli " + command.name + " containerCode="),
              std::string::npos);
    // The name and its path must be on adjacent lines, both with escaped hyphens, so the path
    // cannot be found under another entry.
    EXPECT_NE(man.find(".B " + roff_name(command.name) + "\n" + roff_name("POST " + command.path)),
              std::string::npos);
    // The quotes around the pair make the match cover the whole description, not just its
    // beginning.
    EXPECT_NE(zsh.find("'" + command.name + ":" + command.description + "'"), std::string::npos);
    EXPECT_NE(fish.find("-n __velquoran_cli_needs_subcommand -a " + command.name + " -d '" +
                        command.description + "'"),
              std::string::npos);
  }
  std::string word_list;
  for (const std::string& name : names) word_list += (word_list.empty() ? "" : " ") + name;
  // Both quotes are part of the search, so a missing, extra or misplaced name anywhere in the list
  // fails.
  EXPECT_NE(bash.find("local subcommands='" + word_list + "'"), std::string::npos) << bash;
  EXPECT_NE(markdown.find("71 subcommands"), std::string::npos);
}

TEST(DocgenOutputs, EveryOptionIsInEveryDocumentOfItsProgram) {
  const auto input = gather_docs_input();
  ASSERT_TRUE(input.has_value()) << input.error();
  struct Program {
    std::vector<HelpOption> options;
    std::vector<std::string> documents;
  };
  // The man page must come first in each list: the loop searches documents[0] for escaped names
  // and the rest for plain ones.
  const Program programs[] = {
      {input->cli_options,
       {render_cli_man_page(*input), render_commands_markdown(*input),
        render_bash_completion(*input), render_zsh_completion(*input),
        render_fish_completion(*input)}},
      {input->sim_options,
       {render_sim_man_page(*input), render_sim_bash_completion(*input),
        render_sim_zsh_completion(*input), render_sim_fish_completion(*input)}},
  };
  auto roff_name = [](const std::string& name) {
    std::string out;
    for (const char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
  };
  for (const Program& program : programs) {
    for (const HelpOption& option : program.options) {
      SCOPED_TRACE(option.long_name);
      // Drops the two leading dashes, so "--port" becomes "port". The space added after it in the
      // search keeps "-l port " from matching a longer name such as "-l port-file".
      const std::string bare = option.long_name.substr(2);
      const std::string man = program.documents[0];
      EXPECT_NE(man.find(roff_name(option.long_name)), std::string::npos);
      for (std::size_t i = 1; i < program.documents.size(); ++i) {
        // fish spells long options without their dashes ("-l port").
        const bool found = program.documents[i].find(option.long_name) != std::string::npos ||
                           program.documents[i].find("-l " + bare + " ") != std::string::npos;
        EXPECT_TRUE(found) << program.documents[i];
      }
    }
  }
}

// roff takes a line that starts with a dot or an apostrophe as a request. Ordinary text landing
// there would vanish from the page instead of being printed.
TEST(DocgenOutputs, ManPageLinesNeverStartAsRoffRequestsByAccident) {
  const auto input = gather_docs_input();
  ASSERT_TRUE(input.has_value()) << input.error();
  for (const std::string& page : {render_cli_man_page(*input), render_sim_man_page(*input)}) {
    std::size_t start = 0;
    while (start < page.size()) {
      const std::size_t end = page.find('\n', start);
      const std::string line = page.substr(start, end - start);
      // A last line without a line feed leaves `end` at npos. substr then takes the rest of the
      // page, and moving `start` to the page size ends the loop.
      start = end == std::string::npos ? page.size() : end + 1;
      if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
      // Requests the renderer writes on purpose.
      const std::string request = line.substr(0, line.find(' '));
      // The whole first word is compared, so ".BX" fails although it begins like ".B". A line
      // starting with an apostrophe always fails, since every listed request begins with a dot.
      EXPECT_TRUE(request == ".TH" || request == ".SH" || request == ".TP" || request == ".B" ||
                  request == ".BR" || request == ".BI" || request == ".I" || request == ".PP" ||
                  request == ".br" || request == ".nf" || request == ".fi" || request == ".RS" ||
                  request == ".RE" || request == ".\\\"")
          << line;
    }
  }
}

TEST(DocgenOptions, SimOptionNamesAreSplitOrRefused) {
  // One row has only a long name and the other has both, the two shapes the splitter accepts here.
  constexpr SimOptionRow good[] = {{"--port", "<n>", "port"}, {"-h, --help", "", "help"}};
  const auto read = sim_options_from(good);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 2u);
  // Joining the fields with bars checks them at once; the leading bar shows that the short name is
  // empty.
  EXPECT_EQ((*read)[0].short_name + "|" + (*read)[0].long_name + "|" + (*read)[0].value_name,
            "|--port|<n>");
  EXPECT_EQ((*read)[1].short_name + "|" + (*read)[1].long_name, "-h|--help");

  // A shape the documents would get wrong stops the generator.
  for (const std::string_view name :
       {"-port", "--port PORT", "--port=", "-h,--help", "--help, -h", "-hv, --help", "--"}) {
    // Each name gets a table of its own, so one refusal cannot hide another name being accepted.
    // The cases include a missing space after the comma, reversed order, a two-letter short name
    // and dashes with no name.
    const SimOptionRow odd[] = {{name, "", "x"}};
    EXPECT_FALSE(sim_options_from(odd).has_value()) << name;
  }
}

TEST(DocgenOptions, OnlyAFileValueCompletesFiles) {
  // "<profile>" and "PATH=FILE" both contain the word "file" in some case, yet must give false:
  // the whole value name decides, not a part of it.
  for (const auto& [value_name, file] :
       std::vector<std::pair<std::string, bool>>{{"<file>", true},
                                                 {"FILE", true},
                                                 {"PATH=FILE", false},
                                                 {"<profile>", false},
                                                 {"<n>", false},
                                                 {"", false}}) {
    EXPECT_EQ(takes_file_value(HelpOption{.long_name = "--x", .value_name = value_name}), file)
        << value_name;
  }
}

}  // namespace

}  // namespace velquoran
