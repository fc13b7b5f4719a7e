#include <string>
#include <string_view>

#include "json/detail/json_value_writer.h"
#include "json/json.h"

namespace velquoran {

namespace {

// The colours of the usual JSON tools at a terminal: keys bold blue, strings green, null bold
// black, numbers and booleans in the default colour. Each painted token ends with a reset, and
// no token holds a line feed, so a colour never spans one; brackets and punctuation stay plain.
struct TerminalPalette {
  static constexpr bool COLOURED = true;
  static constexpr std::string_view KEY = "\x1b[34;1m";
  static constexpr std::string_view RESET = "\x1b[0m";
  // By the index of the value's kind in JsonValue::Storage: null, boolean, the three number
  // kinds, string.
  static constexpr std::string_view SCALARS[] = {"\x1b[1;30m", "\x1b[0;39m", "\x1b[0;39m",
                                                 "\x1b[0;39m", "\x1b[0;39m", "\x1b[0;32m"};
};

}  // namespace

std::string to_coloured_pretty_json(const JsonValue& value) {
  return json_text::write_json<true, TerminalPalette>(value);
}

}  // namespace velquoran
