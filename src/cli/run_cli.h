#pragma once

#include <span>
#include <string>

#include "common/run_outcome.h"

namespace velquoran {

// One run of the program on its decoded arguments (the program name left out): help, the
// version, client-version or one Local API call, with everything it prints.
RunOutcome run_cli(std::span<const std::string> arguments);

}  // namespace velquoran
