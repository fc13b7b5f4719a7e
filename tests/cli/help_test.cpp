/*
 * Pins the command line's help texts to their exact wording and checks how the documentation
 * address is found in manifest text. Expected texts are written as lists of lines and joined
 * before the comparison, so a missing final newline fails as surely as a wrong word. The general
 * help is tested twice, once as the finished text and once as the constant it starts from, whose
 * column layout is measured. Subcommand entries go through the real catalogue, so a change to its
 * descriptions or paths shows up here too.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "common/unicode_text.h"

namespace velquoran {

namespace {

// Ends every line with a newline, the last one included: {"a", "b"} becomes "a\nb\n". The help
// functions must therefore end their text with exactly one newline after the last line.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Number of code points in a UTF-8 text.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a character counts once,
  // at its leading byte. A three-byte Chinese character adds 1, not 3.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Unlike join_lines, this treats the newline as a separator: "a\nb" gives two pieces, while "a\n"
// gives "a" and an empty piece. Empty text gives one empty piece.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The step moves start just past the newline found, so neighbouring newlines yield an empty line
  // instead of being merged.
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.emplace_back(text.substr(start, end - start));
  }
  // The rest after the last newline is kept even when empty. The help constant has no newline at
  // its end, so its final line arrives here.
  lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace

TEST(GeneralHelp, ExactText) {
  const std::vector<std::string> lines = {
      "使用前请确认:",
      "  1. Velquoran 客户端已启动并登录",
      "  2. 客户端里的本地 API 已开启",
      "  3. 如开启了 API 安全认证，请传入 --local-api-key",
      "",
      "常用示例:",
      "  velquoran-cli client-version",
      "  velquoran-cli start-browser containerCode=11895682",
      "  velquoran-cli stop-browser containerCode=11895682",
      "  velquoran-cli browser-status",
      "  velquoran-cli --timeout 30 browser-status",
      "  velquoran-cli --local-api-key \"你的API Key\" start-browser containerCode=11895682",
      "",
      "用法:",
      "  velquoran-cli [选项] <子命令> [key=value ...]",
      "  velquoran-cli help <子命令>",
      "",
      "选项:",
      "  -p, --port <n>             Local API 端口（默认通过 IPC 自动读取；读不到时使用 6873）",
      "  -H, --host <h>             Local API 主机（默认 127.0.0.1）",
      "      --local-api-key <key>  Local API 安全认证密钥",
      "      --timeout <seconds>    HTTP 请求超时秒数，默认 30 秒，0 表示不限制",
      "  -j, --json <json>          使用完整 JSON 请求体，覆盖 key=value 参数",
      "      --json-stdin           从标准输入读取 JSON 请求体",
      "  -h, --help                 显示帮助",
      "  -V, --version              显示版本",
      "",
      "特殊子命令:",
      "  client-version              通过 IPC 获取当前已启动 Velquoran 客户端版本号",
      "",
      "更多子命令、参数和示例请查看: " + find_docs_address(),
  };
  // The expected text asks find_docs_address() for its last line as well, so this check holds
  // whichever address the build carries.
  EXPECT_EQ(general_help_text(), join_lines(lines));

  // The constant stops right after the colon and its space; the address is added at print time.
  const std::vector<std::string> constant_lines = split_lines(GENERAL_HELP_TEXT);
  // An assertion, not an expectation, because the fixed indexes below, up to 30, would run past
  // the end of a shorter list. Adding or removing a help line shifts those indexes too.
  ASSERT_EQ(constant_lines.size(), 31u);
  EXPECT_EQ(constant_lines[30], "更多子命令、参数和示例请查看: ");

  // Option descriptions line up in one column; the special subcommand's one column further.
  for (std::size_t i = 18; i <= 25; ++i) {
    const std::string& line = constant_lines[i];
    // The search for two spaces starts at 8 to get past the indentation, which is up to six wide,
    // and lands on the gap before the description. For "      --local-api-key <key>  " the gap
    // starts at 27 and the description at 29.
    const std::size_t description = line.find_first_not_of(' ', line.find("  ", 8));
    EXPECT_EQ(character_count(std::string_view(line).substr(0, description)), 29u) << line;
  }
  // Two spaces and the 14 letters of client-version end at 16, so the search starts right behind
  // the name.
  EXPECT_EQ(constant_lines[28].find_first_not_of(' ', 16), 30u);
}

TEST(GeneralHelp, BuildManifestNamesTheDocumentation) {
  const std::string address = find_docs_address();
  // Needs a build whose manifest has a usable cli-docs line; with the fallback in its place this
  // test fails.
  EXPECT_NE(address, DOCS_ADDRESS_FALLBACK);
  EXPECT_FALSE(address.empty());
  EXPECT_EQ(address, trim_white_space(address));
}

// Works on manifest text passed in, so the rules are tested without the build's own manifest. The
// key must match exactly, case included, and a line without a properly quoted value does not end
// the search.
TEST(DocsAddress, ReadsTheFirstQuotedCliDocsLine) {
  struct Case {
    std::string manifest;
    std::string address;
  };
  const Case cases[] = {
      {"[docs]\ncli-docs = \"https://docs.example/cli\"\n", "https://docs.example/cli"},
      // An unquoted value is passed over; a later quoted line still counts.
      {"cli-docs = https://a\n[other]\ncli-docs = \"https://b\"\n", "https://b"},
      // The first line that gives an address wins, whatever its section.
      {"[x]\ncli-docs=\"first\"\n[docs]\ncli-docs=\"second\"", "first"},
      // White space around key, "=" and value, a carriage return, an ideographic space.
      {"  \tcli-docs\t =  \"a b\" \r\n", "a b"},
      {"\xE3\x80\x80"
       "cli-docs\xE3\x80\x80=\xE3\x80\x80\"x\"\xE3\x80\x80",
       "x"},
      // Split at the first "=": further ones belong to the value.
      {"cli-docs = \"a=b\"", "a=b"},
      // Nothing inside the quotes is interpreted.
      {"cli-docs = \"a\\\"b\\n\"", "a\\\"b\\n"},
      {"cli-docs = \"\"", ""},
      // Keys that only resemble the real one.
      {"CLI-DOCS = \"x\"\nCli-docs = \"y\"\ncli-docs2 = \"z\"\n", "未配置 cli-docs"},
      {"cli docs = \"x\"\n\"cli-docs\" = \"y\"\n", "未配置 cli-docs"},
      // Values that are not properly quoted.
      {"cli-docs = \"\ncli-docs = \"open\ncli-docs = 'single'\n", "未配置 cli-docs"},
      {"cli-docs \"no equals\"\n", "未配置 cli-docs"},
      {"", "未配置 cli-docs"},
      {"[program]\nname = \"x\"\n", "未配置 cli-docs"},
  };
  for (const Case& c : cases) EXPECT_EQ(find_docs_address_in(c.manifest), c.address) << c.manifest;
}

TEST(CommandHelp, BuiltinEntry) {
  const CommandCatalogue catalogue = build_command_catalogue();
  const CommandSpec* command = find_command(catalogue, "start-browser");
  // Stops the test here if the name is not in the catalogue, since the next statement dereferences
  // the pointer.
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command_help_text(*command),
            join_lines({
                "子命令: start-browser",
                "路径: POST /api/v1/browser/start",
                "说明: 启动环境（常用 containerCode=）",
                "",
                "示例:",
                "  velquoran-cli start-browser containerCode=你的环境编号",
                "  velquoran-cli --local-api-key <密钥> start-browser containerCode=你的环境编号",
            }));
}

// This entry's description contains the path itself, so a changed path alters both the second and
// the third line of the expected text.
TEST(CommandHelp, ProxyEntryShowsItsPathTwice) {
  const CommandCatalogue catalogue = build_command_catalogue();
  const CommandSpec* command = find_command(catalogue, "group-list");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command_help_text(*command),
            join_lines({
                "子命令: group-list",
                "路径: POST /api/v1/group/list",
                "说明: 透传 /api/v1/group/list（需团队非免费版；body 见服务端文档）",
                "",
                "示例:",
                "  velquoran-cli group-list containerCode=你的环境编号",
                "  velquoran-cli --local-api-key <密钥> group-list containerCode=你的环境编号",
            }));
}

// This text comes from its own function, not from a catalogue entry, and has no path line and no
// example with a key.
TEST(ClientVersionHelp, ExactText) {
  EXPECT_EQ(client_version_help_text(),
            join_lines({
                "子命令: client-version",
                "说明: 通过 Velquoran-cli IPC Server 获取当前已启动 Velquoran 客户端版本号",
                "",
                "示例:",
                "  velquoran-cli client-version",
            }));
}

}  // namespace velquoran
