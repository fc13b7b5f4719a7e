/*
 * Checks how the settings for a local API call are put together from command-line arguments and
 * environment variables. The tests climb from the single steps (parsing a timeout, fetching an
 * option's value, choosing the key) to reading one option, and then to the loop that walks a whole
 * argument list. Failures travel as the error side of std::expected, and their exact text is
 * compared, so a reworded message has to be changed here too. Several tests depend on the process
 * environment and set the variables they need through scoped objects before calling the code.
 */
#include "localapi/call_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace velquoran {

TEST(ParseTimeoutSeconds, AcceptsWholeSecondsAndRejectsTheRest) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> seconds;  // nothing: the error
  };
  // Blank text, including ideographic spaces alone, gives the default of 30, while "0" stays 0.
  // Overflow is judged by value and not by digit count: 18446744073709551615 (2^64 - 1) passes
  // even behind three zeros, and one more is refused. A single plus sign is allowed directly
  // before the digits; a minus sign is refused even for "-0".
  const Case cases[] = {
      {"45", 45},
      {" 45\t", 45},
      {"\xE3\x80\x80"
       "45\xE3\x80\x80",
       45},  // ideographic spaces around
      {"+45", 45},
      {"007", 7},
      {"0", 0},
      {"", 30},
      {" \n\xE3\x80\x80", 30},
      {"18446744073709551615", 18446744073709551615ULL},
      {"00018446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"4 5", std::nullopt},
      {"45s", std::nullopt},
      {"4.5", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++5", std::nullopt},
      {"+ 5", std::nullopt},
      {"abc", std::nullopt},
      {"\xEF\xBC\x94\xEF\xBC\x95", std::nullopt},  // full-width digits are not ASCII digits
  };
  for (const Case& c : cases) {
    const auto result = parse_timeout_seconds(c.text, "--timeout");
    if (c.seconds) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(result.has_value()) << "[" << c.text << "] " << result.error();
      EXPECT_EQ(*result, *c.seconds) << "[" << c.text << "]";
    } else {
      ASSERT_FALSE(result.has_value()) << "[" << c.text << "] gave " << *result;
      EXPECT_EQ(result.error(), "--timeout 必须是非负整数秒数");
    }
  }
  // The second argument supplies the start of the message, so the same parser can blame an option
  // or an environment variable.
  EXPECT_EQ(parse_timeout_seconds("x", "VELQUORAN_CLI_TIMEOUT").error(),
            "VELQUORAN_CLI_TIMEOUT 必须是非负整数秒数");
}

// The index is that of the option itself and the value is looked up one place after it. At index 0
// the empty string that follows counts as a value; at index 2 the list has ended, which is the
// error.
TEST(TakeOptionValue, CopiesTheNextArgumentOrNamesTheOption) {
  const std::vector<std::string> arguments = {"-p", "", "--port"};
  EXPECT_EQ(take_option_value(arguments, 0, "-p").value(), "");
  EXPECT_EQ(take_option_value(arguments, 2, "--port").error(), "--port 缺少参数值");
}

TEST(ResolveLocalApiKey, OptionUnlessBlankThenVariable) {
  CleanEnv env;
  CallSettings options;
  EXPECT_EQ(resolve_local_api_key(options), "");

  ScopedEnv key("VELQUORAN_LOCAL_API_KEY", " from-env ");
  // The spaces around the key survive: blankness decides which source is used, but the chosen text
  // is not trimmed.
  EXPECT_EQ(resolve_local_api_key(options), " from-env ");
  // An ideographic space counts as blank too, so this option gives way to the variable just as an
  // unset one does.
  options.local_api_key = " \xE3\x80\x80";
  EXPECT_EQ(resolve_local_api_key(options), " from-env ");
  options.local_api_key = " from-option ";
  EXPECT_EQ(resolve_local_api_key(options), " from-option ");

  // The byte FF can't occur in UTF-8. With the option blank as well, such a variable yields an
  // empty key and not an error.
  ScopedEnv bad_key("VELQUORAN_LOCAL_API_KEY", "\xFF");
  options.local_api_key = "";
  EXPECT_EQ(resolve_local_api_key(options), "");
}

TEST(ReadCallOption, TakesTheCallsOptionsInBothFormsAndLeavesTheRest) {
  struct Case {
    std::vector<std::string> arguments;
    std::size_t taken;
    CallSettings settings;
  };
  // The count is how many arguments were used up: 2 when the value stands apart, 1 when it is
  // joined by "=", 0 when the argument is not a call option. "-p=" has an empty value of its own,
  // so the "x" after it is left alone. The split is at the first "=", which is why
  // "--local-api-key=k=2" gives "k=2".
  const Case cases[] = {
      {{"-p", "7"}, 2, {.port_text = "7"}},
      {{"--port=7"}, 1, {.port_text = "7"}},
      {{"-p=", "x"}, 1, {.port_text = ""}},
      {{"-H", "h"}, 2, {.host = "h"}},
      {{"--host=h"}, 1, {.host = "h"}},
      {{"--local-api-key", "k"}, 2, {.local_api_key = "k"}},
      {{"--local-api-key=k=2"}, 1, {.local_api_key = "k=2"}},
      {{"--timeout", "5"}, 2, {.timeout_secs = 5}},
      {{"--timeout=0"}, 1, {.timeout_secs = 0}},
      {{"--json", "{}"}, 0, {}},
      {{"-h"}, 0, {}},
      {{"start-browser"}, 0, {}},
  };
  for (const Case& c : cases) {
    CallSettings settings;
    const auto taken = read_call_option(c.arguments, 0, settings);
    ASSERT_TRUE(taken.has_value()) << c.arguments[0] << taken.error();
    EXPECT_EQ(*taken, c.taken) << c.arguments[0];
    // All four fields are compared in each case, so an option that wrote to the wrong field would
    // show up against the defaults of the fields the case doesn't name.
    EXPECT_EQ(settings.port_text, c.settings.port_text) << c.arguments[0];
    EXPECT_EQ(settings.host, c.settings.host) << c.arguments[0];
    EXPECT_EQ(settings.local_api_key, c.settings.local_api_key) << c.arguments[0];
    EXPECT_EQ(settings.timeout_secs, c.settings.timeout_secs) << c.arguments[0];
  }
  CallSettings settings;
  EXPECT_EQ(read_call_option(std::vector<std::string>{"--host"}, 0, settings).error(),
            "--host 缺少参数值");
  EXPECT_EQ(read_call_option(std::vector<std::string>{"--timeout=-1"}, 0, settings).error(),
            "--timeout 必须是非负整数秒数");
}

// The one loop both programs read their arguments with: call options with their values are taken
// wherever they stand, every other argument goes to the program in order, and the first failure
// ends the reading, from the environment before any argument.
TEST(ReadCallSettings, TakesCallOptionsAndHandsTheRestOnInOrder) {
  // The environment is read before the arguments, so a bad timeout left there by the caller's
  // shell would fail the cases below before their first argument.
  ScopedEnv timeout("VELQUORAN_CLI_TIMEOUT", std::nullopt);
  ScopedEnv port("VELQUORAN_LOCAL_API_PORT", std::nullopt);
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> others;  // what the program is handed
    std::string error;                // empty: read without fault
  };
  // In the failing cases the list of others shows where reading stopped: "y" after a bad timeout
  // is never handed on, while "--bad" is, because the program itself refuses it.
  const Case cases[] = {
      {{"-p", "7000", "x", "--timeout=5", "y"}, {"x", "y"}, ""},
      {{"--two", "-p", "z"}, {"--two", "z"}, ""},  // the program takes "-p" as its value
      {{"x", "--timeout", "abc", "y"}, {"x"}, "--timeout 必须是非负整数秒数"},
      {{"x", "--bad", "y"}, {"x", "--bad"}, "no such option: --bad"},
      {{"x", "--host"}, {"x"}, "--host 缺少参数值"},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    CallSettings settings;
    std::vector<std::string> others;
    const auto read =
        read_call_settings(c.arguments, settings,
                           [&](std::span<const std::string> arguments,
                               std::size_t i) -> std::expected<std::size_t, std::string> {
                             others.push_back(arguments[i]);
                             if (arguments[i] == "--bad")
                               return std::unexpected("no such option: --bad");
                             // The returned count is how far the loop moves on. With 2 for "--two"
                             // the following "-p" is skipped, so it is neither recorded here nor
                             // read as a port option, and "z" comes next.
                             return arguments[i] == "--two" ? 2 : 1;
                           });
    EXPECT_EQ(read ? "" : read.error(), c.error) << c.arguments.size();
    EXPECT_EQ(others, c.others) << c.arguments.size();
    if (c.error.empty() && !c.arguments.empty() && c.arguments[0] == "-p") {
      EXPECT_EQ(settings.port_text, "7000");
      EXPECT_EQ(settings.timeout_secs, 5u);
    }
  }

  ScopedEnv bad_timeout("VELQUORAN_CLI_TIMEOUT", "soon");
  CallSettings settings;
  bool handed = false;
  const std::vector<std::string> arguments = {"x"};
  const auto read = read_call_settings(
      arguments, settings,
      [&](std::span<const std::string>, std::size_t) -> std::expected<std::size_t, std::string> {
        handed = true;
        return 1;
      });
  ASSERT_FALSE(read.has_value());
  // The bad variable ended the reading before "x" could reach the callback.
  EXPECT_FALSE(handed);
}

}  // namespace velquoran
