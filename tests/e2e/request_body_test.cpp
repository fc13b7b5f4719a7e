#include <gtest/gtest.h>

#include "support/cli_process.h"

namespace velquoran {

// A body that cannot be composed ends the run before anything is sent.
TEST(RequestBodyE2E, BodyErrorsEndTheRunWithStatus2) {
  struct Case {
    CliInvocation invocation;
    std::string err;
  };
  const Case cases[] = {
      {{.arguments = {"start-browser", "containerCode=1", "novalue"}},
       "无效参数（应为 key=value）: novalue\n"},
      {{.arguments = {"start-browser", "=5"}}, "无效参数（应为 key=value）: =5\n"},
      {{.arguments = {"start-browser", "cfg={x}"}},
       "JSON 值解析失败: key must be a string at line 1 column 2\n"},
      {{.arguments = {"start-browser", "--json", "{\"a\":1,}", "novalue"}},
       "--json 解析失败: trailing comma at line 1 column 8\n"},
      {{.arguments = {"start-browser", "--json=   "}},
       "--json 解析失败: EOF while parsing a value at line 1 column 3\n"},
      {{.arguments = {"start-browser", "--json-stdin"},
        .stdin_kind = StdinKind::kData,
        .stdin_data = "{\"a\":\"\xFF\"}"},
       "读取 stdin JSON 失败: stream did not contain valid UTF-8\n"},
      // Standard input wins: the malformed --json text is never read.
      {{.arguments = {"start-browser", "-j", "[", "--json-stdin", "novalue"},
        .stdin_kind = StdinKind::kData,
        .stdin_data = "\n  {x}\n"},
       "读取 stdin JSON 失败: key must be a string at line 1 column 2\n"},
  };
  for (const Case& c : cases) {
    const CliResult r = run_cli_process(c.invocation);
    const std::string shown = ::testing::PrintToString(c.invocation.arguments);
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.exit_status, 2) << shown;
    EXPECT_FALSE(r.timed_out) << shown;
  }
}

}  // namespace velquoran
