#pragma once

#include <string>
#include <string_view>

#include "common/run_outcome.h"

namespace velquoran {

inline constexpr std::string_view DEFAULT_LOCAL_API_PORT = "6873";

// The --port option text, else the desktop client's "getPort" answer, else VELQUORAN_LOCAL_API_PORT
// read again, else DEFAULT_LOCAL_API_PORT. Never fails, never prints.
std::string resolve_port(std::string_view port_text);

// Asks the desktop client for its version and prints one of the three result objects.
RunOutcome run_client_version();

}  // namespace velquoran
