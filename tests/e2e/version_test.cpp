/*
 * Runs the CLI as a process and pins its output, error text and exit status when a version flag
 * meets other arguments, and when an argument is not UTF-8.
 */
#include <gtest/gtest.h>

#include "support/cli_process.h"

namespace velquoran {

// The version flag wins over everything but option errors.
TEST(VersionE2E, PrintsVersionWhateverElseIsAsked) {
  // Each row pairs the flag with something that would otherwise decide the outcome, such as an
  // unknown command or an argument without "=".
  const std::vector<std::vector<std::string>> invocations = {
      {"-V"},
      {"--version"},
      {"-V", "no-such-command"},
      {"-h", "-V"},
      {"client-version", "--version"},
      {"start-browser", "-V", "broken-argument"},
  };
  for (const auto& arguments : invocations) {
    const CliResult r = run_cli_process(arguments);
    EXPECT_EQ(r.out, "0.1.0\n") << arguments[0];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(VersionE2E, OptionErrorBeatsVersion) {
  const CliResult r = run_cli_process({"-V", "--bogus"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "未知选项: --bogus\n");
  EXPECT_EQ(r.exit_status, 2);
}

TEST(VersionE2E, NonUtf8ArgumentIsAnErrorNotACrash) {
  const CliResult r = run_cli_process({"start-browser", "key=\xFF"});
  EXPECT_EQ(r.out, "");
  // The position counts the subcommand: start-browser is 1, the broken argument 2.
  EXPECT_EQ(r.err, "参数不是有效的 UTF-8 文本: 第 2 个参数\n");
  EXPECT_EQ(r.exit_status, 2);
}

}  // namespace velquoran
