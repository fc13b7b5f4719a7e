#include <pthread.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "json/json.h"
#include "localapi/request_body.h"

namespace velquoran {

// Text far larger or deeper than any real request, read in process where the command line
// cannot carry it (a single argument is limited to 128 KiB by the system).

namespace {

// Far less stack than a million levels of recursion would take, even at a few bytes a level.
constexpr std::size_t SMALL_STACK = 256 * 1024;

// Runs `work` on a thread with SMALL_STACK bytes of stack: recursion per nesting level would
// overflow it and crash the test.
void run_on_small_stack(std::function<void()> work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, SMALL_STACK), 0);
  pthread_t thread;
  const auto run = [](void* argument) -> void* {
    (*static_cast<std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

TEST(HostileText, MillionLevelsStopAtTheLimitWithoutDeepRecursion) {
  constexpr std::size_t MILLION = 1'000'000;
  const std::string arrays = std::string(MILLION, '[') + std::string(MILLION, ']');
  const std::string objects = repeated("{\"a\":", MILLION) + "1" + std::string(MILLION, '}');
  std::vector<std::string> errors;
  run_on_small_stack([&] {
    errors.push_back(parse_json(arrays).error());
    errors.push_back(compose_request_body(false, objects, {}).error());
    errors.push_back(body_from_stdin_bytes(arrays).error());
    errors.push_back(type_argument_value(arrays).error());
  });
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "recursion limit exceeded at line 1 column 128",
                        "--json 解析失败: recursion limit exceeded at line 1 column 636",
                        "读取 stdin JSON 失败: recursion limit exceeded at line 1 column 128",
                        "recursion limit exceeded at line 1 column 128",
                    }));
}

TEST(HostileText, MegabyteArgumentsAreTakenWhole) {
  const std::string megabyte(1 << 20, 'v');
  const std::vector<std::string> arguments = {
      "--local-api-key", megabyte, "--json=\"" + megabyte + "\"", "start-browser", "k=" + megabyte};
  const auto options = read_cli_options(arguments);
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->local_api_key, megabyte);
  EXPECT_EQ(options->positionals, (std::vector<std::string>{"start-browser", "k=" + megabyte}));

  const auto from_json = compose_request_body(false, options->json_text, {});
  ASSERT_TRUE(from_json.has_value()) << from_json.error();
  EXPECT_EQ(*from_json, JsonValue(megabyte));
  const std::vector<std::string> pairs = {"k=" + megabyte};
  const auto from_pairs = compose_request_body(false, std::nullopt, pairs);
  ASSERT_TRUE(from_pairs.has_value()) << from_pairs.error();
  EXPECT_EQ(to_compact_json(*from_pairs), "{\"k\":\"" + megabyte + "\"}");
}

}  // namespace

}  // namespace velquoran
