#pragma once

#include <expected>
#include <string>

namespace velquoran {

// How one run ends: an exit status, or an error message (no trailing line feed) that
// the entry writes to standard error before ending with status 2.
using RunOutcome = std::expected<int, std::string>;

inline constexpr int ERROR_EXIT_STATUS = 2;

}  // namespace velquoran
