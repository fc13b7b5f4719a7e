#include "ipc/port_discovery.h"
// PLACEHOLDER
std::string resolve_port(const CliOptions&) { return "PLACEHOLDER"; }
RunOutcome run_client_version() { return std::unexpected(std::string("PLACEHOLDER")); }
