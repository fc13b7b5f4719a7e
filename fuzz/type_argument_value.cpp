// One key=value value as the command line can carry it (valid UTF-8, trimmed): typing never
// crashes, fails only for a bracketed value, and what it makes travels as JSON unchanged.

#include <cstddef>
#include <cstdint>

#include "common/unicode_text.h"
#include "fuzz_check.h"
#include "json/json.h"
#include "localapi/request_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquoran;
  const std::string_view raw = as_text(data, size);
  if (!is_valid_utf8(raw) || raw.find('\0') != std::string_view::npos) return 0;
  const std::string_view value = trim_white_space(raw);

  auto typed = type_argument_value(value);
  const bool bracketed = value.size() >= 2 && ((value.front() == '[' && value.back() == ']') ||
                                               (value.front() == '{' && value.back() == '}'));
  if (!typed) {
    FUZZ_CHECK(bracketed);
    return 0;
  }
  if (const std::string* text = typed->as_string()) FUZZ_CHECK(*text == value);
  if (value == "true" || value == "false" || value == "null") {
    FUZZ_CHECK(typed->as_string() == nullptr);
  }
  const std::string compact = to_compact_json(*typed);
  FUZZ_CHECK(is_valid_utf8(compact));
  auto again = parse_json(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(to_compact_json(*again) == compact);
  return 0;
}
