// Whatever an MCP client writes on standard input: cutting it into lines does not depend on how
// the bytes arrive, no line handed on is longer than the limit or holds a line feed, and every
// line is either a message or an error whose answer is one JSON line with a JSON-RPC code.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "json/json.h"
#include "mcp/json_rpc.h"

namespace velquoran {

namespace {

std::vector<std::string> lines_of(std::string_view input, std::size_t piece) {
  std::vector<std::string> lines;
  const RpcLineHandlers handlers{
      .line = [&](std::string_view line) { lines.emplace_back(line); },
      .too_long = [&] { lines.emplace_back("\n"); },  // no line can hold a line feed
  };
  RpcLineReader reader;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    add_rpc_input(reader, input.substr(at, piece), handlers);
  }
  finish_rpc_input(reader, handlers);
  return lines;
}

void check_answer(const std::string& line) {
  FUZZ_CHECK(line.ends_with('\n') && line.find('\n') == line.size() - 1);
  FUZZ_CHECK(parse_json(std::string_view(line).substr(0, line.size() - 1)).has_value());
}

}  // namespace

}  // namespace velquoran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquoran;
  const std::string_view input = as_text(data, size);
  const std::vector<std::string> whole = lines_of(input, input.size() + 1);
  // The piece size comes from the first byte, so that the fuzzer explores the cuts too.
  const std::size_t piece = size > 0 ? 1 + data[0] % 17 : 1;
  FUZZ_CHECK(lines_of(input, piece) == whole);

  for (const std::string& line : whole) {
    FUZZ_CHECK(line == "\n" || line.find('\n') == std::string::npos);
    FUZZ_CHECK(line.size() <= RPC_MAX_LINE_BYTES);
    if (line == "\n") continue;
    const auto message = read_rpc_message(line);
    if (!message) {
      const int code = message.error().code;
      FUZZ_CHECK(code == RPC_PARSE_ERROR || code == RPC_INVALID_REQUEST);
      check_answer(rpc_error_line(message.error()));
      continue;
    }
    if (message->kind == RpcKind::kRequest) {
      const std::string answer = rpc_result_line(message->id, JsonValue(JsonObject()));
      check_answer(answer);
      auto parsed = parse_json(std::string_view(answer).substr(0, answer.size() - 1));
      FUZZ_CHECK(*parsed->find_member("id") == message->id);
    }
  }
  return 0;
}
