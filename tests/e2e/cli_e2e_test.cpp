/*
 * Runs the real command-line program and compares its standard output, standard error and exit
 * status, byte for byte, with what help requests, unknown subcommands and faulty options must
 * give. Most tests pass a table of rows to one shared checker, which starts a process per row. No
 * server is started here, so each row has to be settled before an answer from one is needed.
 * Expected texts are partly spelled out in this code and partly taken from the program's own help
 * functions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/help.h"
#include "support/cli_process.h"

namespace velquoran {

namespace {

// Brackets keep empty arguments visible in a failure message: {"", "-h"} becomes "[][-h]", while
// an empty list gives an empty label.
std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += "[" + argument + "]";
  return text;
}

// The layout is written out here and not fetched from cli/help.h, so a changed word or line break
// in the program's help fails the tests.
std::string command_help(const std::string& name, const std::string& path,
                         const std::string& description) {
  return "子命令: " + name + "\n路径: POST " + path + "\n说明: " + description +
         "\n\n示例:\n  velquoran-cli " + name +
         " containerCode=你的环境编号\n  velquoran-cli --local-api-key <密钥> " + name +
         " containerCode=你的环境编号\n";
}

const std::string START_BROWSER_HELP =
    command_help("start-browser", "/api/v1/browser/start", "启动环境（常用 containerCode=）");
const std::string GROUP_LIST_HELP =
    command_help("group-list", "/api/v1/group/list",
                 "透传 /api/v1/group/list（需团队非免费版；body 见服务端文档）");
// Spelled out separately because it has no path line and a single example, which command_help
// cannot produce.
const std::string CLIENT_VERSION_HELP =
    "子命令: client-version\n"
    "说明: 通过 Velquoran-cli IPC Server 获取当前已启动 Velquoran 客户端版本号\n"
    "\n"
    "示例:\n"
    "  velquoran-cli client-version\n";

std::string unknown_command(const std::string& name) {
  return "未知子命令: " + name + "，使用 velquoran-cli --help 查看列表\n";
}

struct Case {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string out;
  std::string err;
  int status;
};

// EXPECT checks let the remaining rows run after a mismatch, and the joined arguments tell which
// row failed.
void expect_runs(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const CliResult r =
        run_cli_process(CliInvocation{.arguments = c.arguments, .environment = c.environment});
    EXPECT_FALSE(r.timed_out) << joined(c.arguments);
    EXPECT_EQ(r.out, c.out) << joined(c.arguments);
    EXPECT_EQ(r.err, c.err) << joined(c.arguments);
    EXPECT_EQ(r.exit_status, c.status) << joined(c.arguments);
  }
}

}  // namespace

// GeneralHelp takes its expected text from general_help_text(), so a wrong text there would pass
// unseen; the literal opening and the closing address are pinned here.
TEST(CliE2E, GeneralHelpEndsWithTheBuildsDocsAddress) {
  const CliResult r = run_cli_process(std::vector<std::string>{});
  EXPECT_TRUE(r.out.starts_with("使用前请确认:\n  1. Velquoran 客户端已启动并登录\n"));
  EXPECT_TRUE(r.out.ends_with("\n\n更多子命令、参数和示例请查看: " + find_docs_address() + "\n"))
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 1);
}

// Status tells asked-for help (0) from help shown because no subcommand was named (1). Options
// with their values do not count as a subcommand, so "--timeout 5 -p 1" also ends with 1.
TEST(CliE2E, GeneralHelp) {
  const std::string help = general_help_text();
  expect_runs({
      {{}, {}, help, "", 1},
      {{"-h"}, {}, help, "", 0},
      {{"--help"}, {}, help, "", 0},
      {{"help"}, {}, help, "", 0},
      {{"help", "-h"}, {}, help, "", 0},
      {{"--timeout", "5", "-p", "1"}, {}, help, "", 1},
  });
}

// Asking help about an unknown name reports it on standard error but still exits with 0, and
// without the hint that unknown_command adds.
TEST(CliE2E, CommandHelp) {
  expect_runs({
      {{"help", "start-browser"}, {}, START_BROWSER_HELP, "", 0},
      {{"start-browser", "-h"}, {}, START_BROWSER_HELP, "", 0},
      {{"--help", "start-browser"}, {}, START_BROWSER_HELP, "", 0},
      {{"help", "group-list"}, {}, GROUP_LIST_HELP, "", 0},
      {{"group-list", "--help"}, {}, GROUP_LIST_HELP, "", 0},
      // Help is printed before the arguments are looked at, so their faults go unnoticed.
      {{"start-browser", "-h", "badtoken"}, {}, START_BROWSER_HELP, "", 0},
      {{"group-list", "-h", "--json", "{not json"}, {}, GROUP_LIST_HELP, "", 0},
      {{"help", "start-browser", "extra", "words"}, {}, START_BROWSER_HELP, "", 0},
      {{"help", "no-such-command"}, {}, "", "未知子命令: no-such-command\n", 0},
      {{"help", "Start-Browser"}, {}, "", "未知子命令: Start-Browser\n", 0},
  });
}

TEST(CliE2E, ClientVersionHelpNeedsNoDesktopClient) {
  expect_runs({
      {{"help", "client-version"}, {}, CLIENT_VERSION_HELP, "", 0},
      {{"client-version", "-h"}, {}, CLIENT_VERSION_HELP, "", 0},
      {{"-h", "client-version", "ignored"}, {}, CLIENT_VERSION_HELP, "", 0},
  });
}

// An unknown name wins over a help flag after it: the run ends with 2 and prints no help. An empty
// argument counts as a name too.
TEST(CliE2E, UnknownSubcommand) {
  expect_runs({
      {{"no-such-command"}, {}, "", unknown_command("no-such-command"), 2},
      {{"no-such-command", "-h"}, {}, "", unknown_command("no-such-command"), 2},
      {{"cloud-mobile-upload-file-local"},
       {},
       "",
       unknown_command("cloud-mobile-upload-file-local"),
       2},
      {{"cloud-mobile-setkeybox"}, {}, "", unknown_command("cloud-mobile-setkeybox"), 2},
      {{"Start-Browser", "--help"}, {}, "", unknown_command("Start-Browser"), 2},
      // Only the exact lower-case words are special.
      {{"HELP"}, {}, "", unknown_command("HELP"), 2},
      {{"Client-Version"}, {}, "", unknown_command("Client-Version"), 2},
      {{"", "-h"}, {}, "", unknown_command(""), 2},
  });
}

// Option faults are found before help or the version is printed, wherever they stand. In
// "--timeout -1" the second word is taken as the value and then rejected, not reported as missing.
// A bad variable fails the run even when --timeout gives a usable value.
TEST(CliE2E, OptionErrors) {
  const std::string bad_variable = "VELQUORAN_CLI_TIMEOUT 必须是非负整数秒数\n";
  expect_runs({
      {{"--bogus"}, {}, "", "未知选项: --bogus\n", 2},
      {{"start-browser", "-h", "-hV"}, {}, "", "未知选项: -hV\n", 2},
      {{"start-browser", "-p"}, {}, "", "-p 缺少参数值\n", 2},
      {{"-h", "--local-api-key"}, {}, "", "--local-api-key 缺少参数值\n", 2},
      {{"--timeout", "-1", "-V"}, {}, "", "--timeout 必须是非负整数秒数\n", 2},
      {{"--timeout=4.5", "--help"}, {}, "", "--timeout 必须是非负整数秒数\n", 2},
      {{"-V"}, {"VELQUORAN_CLI_TIMEOUT=abc"}, "", bad_variable, 2},
      {{"--help"}, {"VELQUORAN_CLI_TIMEOUT=abc"}, "", bad_variable, 2},
      {{"--timeout", "5", "browser-status"}, {"VELQUORAN_CLI_TIMEOUT=abc"}, "", bad_variable, 2},
      // A usable variable does not disturb a help run.
      {{"start-browser", "-h"}, {"VELQUORAN_CLI_TIMEOUT= 60 "}, START_BROWSER_HELP, "", 0},
  });
}

}  // namespace velquoran
