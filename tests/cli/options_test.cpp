#include "cli/options.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velquoran {

namespace {

// Takes a vector by value so that tests can pass a braced list. The list starts after the program
// name: a leading "start-browser" comes back as the first positional.
std::expected<CliOptions, std::string> read(std::vector<std::string> arguments) {
  return read_cli_options(arguments);
}

}  // namespace

TEST(ReadCliOptions, StartingValuesWithNothingSet) {
  CleanEnv env;
  const auto options = read({});
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->port_text, "");
  EXPECT_EQ(options->host, "127.0.0.1");
  EXPECT_EQ(options->local_api_key, "");
  EXPECT_TRUE(options->positionals.empty());
  EXPECT_FALSE(options->json_text.has_value());
  EXPECT_EQ(options->timeout_secs, 30u);
  EXPECT_FALSE(options->json_stdin);
  EXPECT_FALSE(options->help_requested);
  EXPECT_FALSE(options->version_requested);
}

TEST(ReadCliOptions, ValueFormsAndWhereTheyStand) {
  CleanEnv env;
  struct Case {
    std::vector<std::string> arguments;
    std::string port, host, key;
    // Keeps "no JSON given" apart from "JSON given as empty text", which "--json=" produces.
    std::optional<std::string> json;
    std::uint64_t timeout;
    std::vector<std::string> positionals;
  };
  // The last occurrence wins, in whichever form it is written: "--port=1" then "-p=2" gives 2, and
  // "-p=3" then "--port 4" gives 4. A later "--timeout=" likewise replaces 9 with the default 30.
  const Case cases[] = {
      {{"start-browser", "-p", "6000", "containerCode=1"},
       "6000",
       "127.0.0.1",
       "",
       std::nullopt,
       30,
       {"start-browser", "containerCode=1"}},
      {{"--port=1", "-p=2", "--host", "a", "--host=b"}, "2", "b", "", std::nullopt, 30, {}},
      {{"-p=3", "--port", "4"}, "4", "127.0.0.1", "", std::nullopt, 30, {}},
      // "=" forms take everything after the prefix, further "=" and blanks included.
      {{"-H==x y", "--local-api-key=k=1 ", "-j={\"a\":1}"},
       "",
       "=x y",
       "k=1 ",
       "{\"a\":1}",
       30,
       {}},
      // Separate values are taken whatever they look like.
      {{"--host", "-p", "-j", "", "--local-api-key", "-V"}, "", "-p", "-V", "", 30, {}},
      {{"x", "--json", "[1]", "--json=", "y"}, "", "127.0.0.1", "", "", 30, {"x", "y"}},
      {{"--timeout", " 45 ", "a", "--timeout=+7"}, "", "127.0.0.1", "", std::nullopt, 7, {"a"}},
      {{"--timeout=9", "--timeout="}, "", "127.0.0.1", "", std::nullopt, 30, {}},
      // Empty arguments and non-ASCII dashes are positional.
      {{"", "\xE2\x80\x94p", "\xEF\xBC\x8Dh", "k=v"},
       "",
       "127.0.0.1",
       "",
       std::nullopt,
       30,
       {"", "\xE2\x80\x94p", "\xEF\xBC\x8Dh", "k=v"}},
  };
  for (const Case& c : cases) {
    const auto options = read(c.arguments);
    // Failure messages name a row by its first argument, so a row needs at least one. This
    // assertion ends the whole loop, while the expectations below let the other rows run.
    ASSERT_TRUE(options.has_value()) << c.arguments[0] << ": " << options.error();
    EXPECT_EQ(options->port_text, c.port) << c.arguments[0];
    EXPECT_EQ(options->host, c.host) << c.arguments[0];
    EXPECT_EQ(options->local_api_key, c.key) << c.arguments[0];
    EXPECT_EQ(options->json_text, c.json) << c.arguments[0];
    EXPECT_EQ(options->timeout_secs, c.timeout) << c.arguments[0];
    EXPECT_EQ(options->positionals, c.positionals) << c.arguments[0];
    // In one row "-V" is the value of --local-api-key, so it must not count as the version flag as
    // well.
    EXPECT_FALSE(options->version_requested) << c.arguments[0];
  }
}

// Help and version are each given twice, in short and long form, which shows that repeating a flag
// does not switch it back off. Positionals between flags are still collected.
TEST(ReadCliOptions, FlagsStaySet) {
  CleanEnv env;
  const auto options = read({"--help", "cmd", "-V", "--json-stdin", "-h", "--version"});
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_TRUE(options->help_requested);
  EXPECT_TRUE(options->version_requested);
  EXPECT_TRUE(options->json_stdin);
  EXPECT_EQ(options->positionals, std::vector<std::string>{"cmd"});
}

TEST(ReadCliOptions, FirstFaultyArgumentDecidesTheError) {
  CleanEnv env;
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // Short flags cannot be bundled ("-hV"), and a value cannot be attached without "=" ("-p6873").
  // "--" does not end the options and "-" is not a positional; both are unknown options. Asking
  // for the version does not stop reading either, so "--bogus" after "-V" is still reported.
  const Case cases[] = {
      {{"-p"}, "-p 缺少参数值"},
      {{"cmd", "--port"}, "--port 缺少参数值"},
      {{"-H"}, "-H 缺少参数值"},
      {{"--host"}, "--host 缺少参数值"},
      {{"--local-api-key"}, "--local-api-key 缺少参数值"},
      {{"--timeout"}, "--timeout 缺少参数值"},
      {{"-j"}, "-j 缺少参数值"},
      {{"--json"}, "--json 缺少参数值"},
      {{"--timeout", "-1"}, "--timeout 必须是非负整数秒数"},
      {{"--timeout=-1"}, "--timeout 必须是非负整数秒数"},
      {{"--json-stdin=1"}, "未知选项: --json-stdin=1"},
      {{"--version=1"}, "未知选项: --version=1"},
      {{"-hV"}, "未知选项: -hV"},
      {{"-p6873"}, "未知选项: -p6873"},
      {{"--Port", "1"}, "未知选项: --Port"},
      {{"--"}, "未知选项: --"},
      {{"-"}, "未知选项: -"},
      {{"-h=1"}, "未知选项: -h=1"},
      {{"-V", "--bogus"}, "未知选项: --bogus"},
      // Reading stops at the first error: the later, different fault is never reached.
      {{"--bogus", "--timeout=x", "-p"}, "未知选项: --bogus"},
      {{"--timeout=x", "--bogus"}, "--timeout 必须是非负整数秒数"},
  };
  for (const Case& c : cases) {
    const auto options = read(c.arguments);
    ASSERT_FALSE(options.has_value()) << c.arguments[0];
    EXPECT_EQ(options.error(), c.error) << c.arguments[0];
  }
}

TEST(ReadCliOptions, TimeoutVariable) {
  CleanEnv env;
  {
    ScopedEnv timeout("VELQUORAN_CLI_TIMEOUT", "60");
    EXPECT_EQ(read({}).value().timeout_secs, 60u);
    // A valid variable only sets the starting value, which the option then replaces.
    EXPECT_EQ(read({"--timeout", "5"}).value().timeout_secs, 5u);
    // A blank option value means the default, not "keep the variable's value".
    EXPECT_EQ(read({"--timeout="}).value().timeout_secs, 30u);
  }
  {
    ScopedEnv timeout("VELQUORAN_CLI_TIMEOUT", " \t ");
    // White space alone is treated as blank, not as a malformed number, so the default applies.
    EXPECT_EQ(read({}).value().timeout_secs, 30u);
  }
  {
    // The variable is parsed before any argument, so even a valid option cannot rescue it.
    ScopedEnv timeout("VELQUORAN_CLI_TIMEOUT", "abc");
    EXPECT_EQ(read({"--timeout", "5", "-V", "--bogus"}).error(),
              "VELQUORAN_CLI_TIMEOUT 必须是非负整数秒数");
  }
  {
    // A value that is not UTF-8 counts as unset.
    ScopedEnv timeout("VELQUORAN_CLI_TIMEOUT", "\xFF");
    // The byte 0xFF never occurs in UTF-8. The result is the default and no error, unlike the
    // readable but wrong "abc" above.
    EXPECT_EQ(read({}).value().timeout_secs, 30u);
  }
}

TEST(ReadCliOptions, PortVariableIsTheStartingValue) {
  CleanEnv env;
  {
    ScopedEnv port("VELQUORAN_LOCAL_API_PORT", " 7000 ");
    // The port stays text at this stage, so its blanks survive, whereas the timeout is parsed at
    // once.
    EXPECT_EQ(read({}).value().port_text, " 7000 ");  // untrimmed
    EXPECT_EQ(read({"--port="}).value().port_text, "");
    // Here "-p" is consumed as the host, so no port option was given and the variable's value
    // stands.
    EXPECT_EQ(read({"--host", "-p"}).value().port_text, " 7000 ");
  }
  {
    ScopedEnv port("VELQUORAN_LOCAL_API_PORT", "70\xC0\xAF");
    // 0xC0 0xAF is an overlong form that UTF-8 forbids. The whole value is dropped, including the
    // readable "70" before it.
    EXPECT_EQ(read({}).value().port_text, "");
  }
}

}  // namespace velquoran
