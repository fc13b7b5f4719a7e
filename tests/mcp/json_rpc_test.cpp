/*
 * Checks the JSON-RPC layer in both directions: input bytes cut into lines, a line read as a
 * message or refused with an error code, and answers written as lines. Messages are framed by
 * newlines, so the reader must find the same lines however the input was split, and an answer must
 * not contain a raw newline before its end. One reader carries its state from piece to piece, and
 * finish_rpc_input has to be called last to hand on a final line that lacks a newline.
 */
#include "mcp/json_rpc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquoran {

namespace {

// A text that doesn't parse marks the test as failed but doesn't stop it, so a default value is
// returned in place of dereferencing the missing one.
JsonValue parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : JsonValue();
}

// What the reader handed on, "!" standing for a line that was too long.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces) {
  std::vector<std::string> seen;
  // The handlers refer to the local list, so they must not outlive this call. Lines are copied
  // into strings, so the result doesn't depend on how long the reader keeps the viewed bytes.
  const RpcLineHandlers handlers{
      .line = [&](std::string_view line) { seen.emplace_back(line); },
      .too_long = [&] { seen.emplace_back("!"); },
  };
  RpcLineReader reader;
  for (const std::string& piece : pieces) add_rpc_input(reader, piece, handlers);
  finish_rpc_input(reader, handlers);
  return seen;
}

}  // namespace

// The members present decide the kind: id with method is a request, method without id a
// notification, and id with a result but no method a response. Absent params read as a default
// JsonValue.
TEST(ReadRpcMessage, TellsRequestsNotificationsAndResponses) {
  const auto request =
      read_rpc_message(R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"x"}})");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->kind, RpcKind::kRequest);
  EXPECT_EQ(request->id, JsonValue("a"));
  EXPECT_EQ(request->method, "tools/call");
  EXPECT_EQ(request->params, parsed(R"({"name":"x"})"));

  const auto notification = read_rpc_message(R"({"jsonrpc":"2.0","method":"notifications/x"})");
  ASSERT_TRUE(notification.has_value());
  EXPECT_EQ(notification->kind, RpcKind::kNotification);
  EXPECT_EQ(notification->params, JsonValue());

  const auto response = read_rpc_message(R"({"jsonrpc":"2.0","id":7,"result":{}})");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->kind, RpcKind::kResponse);
}

TEST(ReadRpcMessage, FaultyLinesGetTheirCodeAndTheIdWhenItCanBeTold) {
  struct Case {
    std::string line;
    int code;
    JsonValue id;
  };
  // The arrays alone are one level over the limit, and their brackets balance, so depth is the
  // sole reason the line that holds them is refused.
  const std::string deep =
      std::string(JSON_MAX_DEPTH + 1, '[') + std::string(JSON_MAX_DEPTH + 1, ']');
  // Text that fails to parse gets a null id, even where "id":1 stands readable before the fault.
  // Once the text has parsed, a string or number id is returned with its type and sign kept, as
  // with -3, while a null or object id becomes null. An array is an invalid request even when its
  // one element is a proper request, so batches are not taken.
  const Case cases[] = {
      {"not json", RPC_PARSE_ERROR, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"x")", RPC_PARSE_ERROR, nullptr},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xFF\"}", RPC_PARSE_ERROR, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":)" + deep + "}}",
       RPC_PARSE_ERROR, nullptr},
      {"[]", RPC_INVALID_REQUEST, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", RPC_INVALID_REQUEST, nullptr},
      {"42", RPC_INVALID_REQUEST, nullptr},
      {R"({"id":1,"method":"ping"})", RPC_INVALID_REQUEST, JsonValue(std::uint64_t{1})},
      {R"({"jsonrpc":"1.0","id":"q","method":"ping"})", RPC_INVALID_REQUEST, JsonValue("q")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", RPC_INVALID_REQUEST, nullptr},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", RPC_INVALID_REQUEST, nullptr},
      {R"({"jsonrpc":"2.0","id":2,"method":3})", RPC_INVALID_REQUEST, JsonValue(std::uint64_t{2})},
      {R"({"jsonrpc":"2.0","id":2})", RPC_INVALID_REQUEST, JsonValue(std::uint64_t{2})},
      {R"({"jsonrpc":"2.0","id":-3,"method":"ping","params":"x"})", RPC_INVALID_REQUEST,
       JsonValue(std::int64_t{-3})},
  };
  for (const Case& c : cases) {
    const auto message = read_rpc_message(c.line);
    ASSERT_FALSE(message.has_value()) << c.line.substr(0, 80);
    EXPECT_EQ(message.error().code, c.code) << c.line.substr(0, 80);
    EXPECT_EQ(message.error().id, c.id) << c.line.substr(0, 80);
    EXPECT_FALSE(message.error().message.empty());
  }
}

// The line break in "a\nb" is written as an escape, since a raw one would split the answer in two
// for the receiver. The id "7" stays a string, so the client can match it to its request.
TEST(RpcAnswerLines, AreOneCompactLineEach) {
  EXPECT_EQ(rpc_result_line(JsonValue("7"), JsonValue(JsonObject())),
            "{\"id\":\"7\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(
      rpc_error_line({.id = nullptr, .code = RPC_PARSE_ERROR, .message = "a\nb"}),
      "{\"error\":{\"code\":-32700,\"message\":\"a\\nb\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n");
}

TEST(RpcLineReader, CutsLinesWhereverThePiecesEnd) {
  // "b" and "c\r\n" join into "bc" with the carriage return dropped, the lone newline gives an
  // empty line, and "d" arrives only through the finishing call.
  EXPECT_EQ(lines_of({"a\nb", "c\r\n", "\n", "d"}), (std::vector<std::string>{"a", "bc", "", "d"}));
  EXPECT_EQ(lines_of({"x", "", "y\n"}), (std::vector<std::string>{"xy"}));
  EXPECT_EQ(lines_of({}), std::vector<std::string>{});
}

TEST(RpcLineReader, ALineOverTheLimitIsReportedOnceAndReadingGoesOn) {
  const std::string most(RPC_MAX_LINE_BYTES, 'x');
  // Exactly at the limit is still a line; one byte more is not, however it arrives.
  EXPECT_EQ(lines_of({most + "\nok\n"}), (std::vector<std::string>{most, "ok"}));
  // The limit is passed at "y", before any newline has come. The "yyy" that follows belongs to the
  // same line and is dropped without a second report, and reading resumes at "next".
  EXPECT_EQ(lines_of({most, "y", "yyy\nnext\n"}), (std::vector<std::string>{"!", "next"}));
  EXPECT_EQ(lines_of({"a\n", most + "y"}), (std::vector<std::string>{"a", "!"}));
}

}  // namespace velquoran
