#include "mcp/tool_call.h"

#include <gtest/gtest.h>

#include "localapi/reply_rendering.h"

namespace velquoran {

namespace {

LocalApiCallResult reply(std::uint16_t status, std::string body) {
  return LocalApiReply{.status = status, .body = TextBuffer(std::move(body))};
}

}  // namespace

// The cases the issue's table names: what isError says must be what velquoran-cli's exit status
// says, and the text is what it prints.
TEST(ToolResultOfCall, IsErrorFollowsTheExitStatusAndTheTextIsThePrintedOne) {
  struct Case {
    const char* what;
    LocalApiCallResult call;
    bool is_error;
    std::string text;
    std::optional<std::string> structured;
  };
  const Case cases[] = {
      {"code 0", reply(200, R"({"msg":"ok","code":0})"), false,
       "{\n  \"code\": 0,\n  \"msg\": \"ok\"\n}\n", R"({"code":0,"msg":"ok"})"},
      {"code 1", reply(200, R"({"code":1,"msg":"no"})"), true,
       "{\n  \"code\": 1,\n  \"msg\": \"no\"\n}\n", R"({"code":1,"msg":"no"})"},
      {"not JSON", reply(200, "hello"), false, "hello\n", std::nullopt},
      {"HTTP 500 not JSON", reply(500, "boom"), true, "boom\n", std::nullopt},
      {"HTTP 500 without code", reply(500, R"({"a":1})"), true, "{\n  \"a\": 1\n}\n", R"({"a":1})"},
      {"an array", reply(200, "[1]"), false, "[\n  1\n]\n", std::nullopt},
      {"time-out", LocalApiTimeout{.timeout_secs = 3}, true, format_timeout_object(3),
       R"({"code":408,"msg":"CLI request timeout after 3s. The Local API operation may still be running in Velquoran client."})"},
      {"refused", std::string("请求失败：\nerror sending request for url (http://127.0.0.1:1/x)"),
       true, "请求失败：\nerror sending request for url (http://127.0.0.1:1/x)", std::nullopt},
  };
  for (const Case& c : cases) {
    const JsonValue result = tool_result_of_call(c.call);
    EXPECT_EQ(*result.find_member("isError"), JsonValue(c.is_error)) << c.what;
    const auto* content = std::get_if<JsonArray>(&result.find_member("content")->data);
    ASSERT_TRUE(content != nullptr && content->size() == 1) << c.what;
    EXPECT_EQ(*(*content)[0].find_member("type"), JsonValue("text")) << c.what;
    EXPECT_EQ(*(*content)[0].find_member("text"), JsonValue(c.text)) << c.what;
    const JsonValue* structured = result.find_member("structuredContent");
    if (c.structured) {
      ASSERT_NE(structured, nullptr) << c.what;
      EXPECT_EQ(*structured, *parse_json(*c.structured)) << c.what;
    } else {
      EXPECT_EQ(structured, nullptr) << c.what;
    }
    if (const auto* answer = std::get_if<LocalApiReply>(&c.call)) {
      EXPECT_EQ(*result.find_member("isError"), JsonValue(format_reply(*answer).exit_status != 0))
          << c.what;
    }
  }
}

}  // namespace velquoran
