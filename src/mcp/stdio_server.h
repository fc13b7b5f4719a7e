#pragma once

#include "common/run_outcome.h"
#include "mcp/mcp_options.h"

namespace velquoran {

// Serves one client on standard input and output until the input ends (the calls in flight are
// answered first) or `stop_fd` becomes readable (they are abandoned). Standard output carries
// nothing but the protocol's lines; diagnostics go to standard error.
RunOutcome serve_mcp_on_stdio(const McpOptions& options, int stop_fd);

}  // namespace velquoran
