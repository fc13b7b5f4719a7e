#pragma once

#include <algorithm>
#include <array>

#include "common/option_table.h"
#include "localapi/call_settings.h"

namespace velquoran {

using GlobalOptionRow = OptionRow;

// What only the command line takes besides the call's options.
inline constexpr GlobalOptionRow CLI_ONLY_OPTIONS[] = {
    {"-j", "--json", "<json>", "使用完整 JSON 请求体，覆盖 key=value 参数"},
    {"", "--json-stdin", "", "从标准输入读取 JSON 请求体"},
    HELP_OPTION,
    VERSION_OPTION,
};

// In the order the general help lists them. The help's option lines, the manual page, the
// command reference and the shell completions are all written from GLOBAL_OPTIONS, so a row
// added here or to CALL_OPTIONS appears everywhere at once.
inline constexpr auto GLOBAL_OPTIONS = [] {
  std::array<GlobalOptionRow, std::size(CALL_OPTIONS) + std::size(CLI_ONLY_OPTIONS)> rows{};
  std::ranges::copy(CALL_OPTIONS, rows.begin());
  std::ranges::copy(CLI_ONLY_OPTIONS, rows.begin() + std::size(CALL_OPTIONS));
  return rows;
}();

}  // namespace velquoran
