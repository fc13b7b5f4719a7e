// Arbitrary tokens as key=value arguments or as a --json text, and arbitrary bytes as standard
// input: composing never crashes, every failure carries one of the body's messages, and every
// body is sent as compact JSON that reads back to it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/unicode_text.h"
#include "fuzz_check.h"
#include "json/json.h"
#include "localapi/request_body.h"

namespace velquoran {

namespace {

void check_body(const JsonValue& body) {
  const std::string compact = to_compact_json(body);
  auto again = parse_json(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == body);
}

}  // namespace

}  // namespace velquoran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquoran;
  if (size == 0) return 0;
  const bool with_json_option = (data[0] & 1) != 0;
  const std::string_view rest = as_text(data + 1, size - 1);

  // Standard input takes any bytes.
  if (auto body = body_from_stdin_bytes(std::string(rest))) {
    check_body(*body);
  } else {
    FUZZ_CHECK(body.error().starts_with("读取 stdin JSON 失败: "));
  }

  // Arguments reach the program as UTF-8 text without NUL, so the NUL bytes cut the tokens.
  if (!is_valid_utf8(rest)) return 0;
  std::vector<std::string> tokens = split_at_nul(rest);
  std::optional<std::string> json_text;
  if (with_json_option) {
    json_text = std::move(tokens.front());
    tokens.erase(tokens.begin());
  }
  auto body = compose_request_body(false, json_text, tokens);
  if (!body) {
    if (json_text) {
      FUZZ_CHECK(body.error().starts_with("--json 解析失败: "));
    } else {
      FUZZ_CHECK(
          starts_with_any(body.error(), {"无效参数（应为 key=value）: ", "JSON 值解析失败: "}));
    }
    return 0;
  }
  if (!json_text) {
    FUZZ_CHECK(body->is_object());
    FUZZ_CHECK(body->as_object()->members.size() <= tokens.size());
  }
  check_body(*body);
  return 0;
}
