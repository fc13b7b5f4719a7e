/*
 * Checks how a reply from the local API becomes printed text and a process exit status. The first
 * test fixes the exit status rule on ready-made JSON values; the second sends raw bodies through
 * format_reply, where parsing, pretty printing and that same rule meet. A body that parses as JSON
 * is judged by its content first, and one that doesn't is judged by its HTTP status alone.
 */
#include "localapi/reply_rendering.h"

#include <gtest/gtest.h>

namespace velquoran {

namespace {

JsonValue object_with(std::string key, JsonValue value) {
  JsonObject object;
  object.set(std::move(key), std::move(value));
  return JsonValue(std::move(object));
}

TEST(ReplyExitStatusTest, FollowsCodeThenErrCodeThenHttpStatus) {
  struct Case {
    const char* label;
    JsonValue reply;
    std::uint16_t http_status;
    int expected;
  };
  // Holds both members with opposite verdicts, code 0 and errCode 5, so the expected 0 proves that
  // errCode is not consulted once code is present.
  JsonObject code_and_err_code;
  code_and_err_code.set("code", JsonValue(std::uint64_t{0}));
  code_and_err_code.set("errCode", JsonValue(std::uint64_t{5}));
  // A code member means success only as the integer 0 or the exact string "0"; 0.0, " 0" and null
  // all give 1, and the HTTP status no longer matters. Without code, the mere presence of errCode
  // gives 1, even when it is 0 or null. With neither, or when the reply is no object, statuses 200
  // to 299 give 0, hence the cases at 199 and 300.
  const Case cases[] = {
      {"code 0", object_with("code", std::uint64_t{0}), 200, 0},
      {"code 0 beats HTTP 500", object_with("code", std::uint64_t{0}), 500, 0},
      {"code \"0\"", object_with("code", "0"), 200, 0},
      {"code 1", object_with("code", std::uint64_t{1}), 200, 1},
      {"code 0.0", object_with("code", 0.0), 200, 1},
      {"code -0.0", object_with("code", -0.0), 200, 1},
      {"code -1", object_with("code", std::int64_t{-1}), 200, 1},
      {"code \" 0\"", object_with("code", " 0"), 200, 1},
      {"code \"00\"", object_with("code", "00"), 200, 1},
      {"code null", object_with("code", nullptr), 200, 1},
      {"code false", object_with("code", false), 200, 1},
      {"code []", object_with("code", JsonArray{}), 200, 1},
      {"code {}", object_with("code", JsonObject{}), 200, 1},
      {"code wins over errCode", JsonValue(code_and_err_code), 200, 0},
      {"empty object 200", JsonValue(JsonObject{}), 200, 0},
      {"empty object 299", JsonValue(JsonObject{}), 299, 0},
      {"empty object 404", JsonValue(JsonObject{}), 404, 1},
      {"empty object 199", JsonValue(JsonObject{}), 199, 1},
      {"errCode 0", object_with("errCode", std::uint64_t{0}), 200, 1},
      {"errCode null", object_with("errCode", nullptr), 200, 1},
      {"nested code is not looked at", object_with("data", object_with("code", std::uint64_t{1})),
       200, 0},
      {"array 200", JsonValue(JsonArray{JsonValue(std::uint64_t{1})}), 200, 0},
      {"array 500", JsonValue(JsonArray{}), 500, 1},
      {"string 204", JsonValue("x"), 204, 0},
      {"number 300", JsonValue(std::uint64_t{0}), 300, 1},
      {"null 200", JsonValue(nullptr), 200, 0},
      {"false 200", JsonValue(false), 200, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_exit_status(c.reply, c.http_status), c.expected) << c.label;
  }
}

TEST(FormatReplyTest, PrintsJsonPrettyAndAnythingElseVerbatim) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
    int exit_status;
  };
  // Printed objects have their keys sorted, so "msg" sent first comes out last. A newline is added
  // whatever the body ends with: "text\n" gains a second one and an empty body prints just one.
  // The integer-looking -0 is read as the float -0.0, so its exit status is 1. The cut-off
  // {"code":0 isn't JSON, so its code is ignored and status 500 gives 1, whereas the complete
  // object gives 0 at 500. 1e400 is too large for a double and is printed as it came.
  const Case cases[] = {
      {200, R"({"msg":"成功","code":0,"data":{}})",
       "{\n  \"code\": 0,\n  \"data\": {},\n  \"msg\": \"成功\"\n}\n", 0},
      {200, R"({"code":1})", "{\n  \"code\": 1\n}\n", 1},
      {500, R"({"code":0})", "{\n  \"code\": 0\n}\n", 0},
      {200, R"({"code":-0})", "{\n  \"code\": -0.0\n}\n", 1},
      {200, R"({"code":"0"})", "{\n  \"code\": \"0\"\n}\n", 0},
      {200, " [1,2] ", "[\n  1,\n  2\n]\n", 0},
      {404, "Not Found", "Not Found\n", 1},
      {204, "", "\n", 0},
      {200, "text\n", "text\n\n", 0},
      {200, R"({"code":0)", "{\"code\":0\n", 0},
      {500, R"({"code":0)", "{\"code\":0\n", 1},
      {200, "1e400", "1e400\n", 0},
      {302, "<html></html>", "<html></html>\n", 1},
  };
  for (const Case& c : cases) {
    const RenderedReply rendered =
        format_reply(LocalApiReply{.status = c.status, .body = TextBuffer(c.body)});
    EXPECT_EQ(rendered.text, c.text) << c.body;
    EXPECT_EQ(rendered.exit_status, c.exit_status) << c.body;
  }
}

}  // namespace

}  // namespace velquoran
