// Any text: reading never crashes, and a value that reads writes compact and pretty texts that
// read back to the same value.

#include <cstddef>
#include <cstdint>

#include "common/unicode_text.h"
#include "fuzz_check.h"
#include "localapi/json.h"

namespace {

void check_reads_back(const JsonValue& value, const std::string& text) {
  auto again = parse_json(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == value);
  // Equality of doubles cannot tell 0.0 from -0.0; the texts can.
  FUZZ_CHECK(to_compact_json(*again) == to_compact_json(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  auto value = parse_json(text);
  if (!value) {
    FUZZ_CHECK(value.error().find(" at line ") != std::string::npos);
    return 0;
  }
  const std::string compact = to_compact_json(*value);
  const std::string pretty = to_pretty_json(*value);
  for (const char c : compact) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  if (is_valid_utf8(text)) {
    FUZZ_CHECK(is_valid_utf8(compact));
    FUZZ_CHECK(is_valid_utf8(pretty));
  }
  check_reads_back(*value, compact);
  check_reads_back(*value, pretty);
  return 0;
}
