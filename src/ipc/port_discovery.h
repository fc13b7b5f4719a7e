#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/run_outcome.h"
#include "ipc/ipc_channel.h"

namespace velquoran {

inline constexpr std::string_view DEFAULT_LOCAL_API_PORT = "6873";

// The --port option text, else the desktop client's "getPort" answer, else VELQUORAN_LOCAL_API_PORT
// read again, else DEFAULT_LOCAL_API_PORT. Never fails, never prints.
std::string resolve_port(std::string_view port_text);

// The desktop client's answer to "getVersion", else to "getPort", else nothing.
std::optional<IpcReply> ask_client_version();

// One of the three client-version result objects for that answer, in pretty form with its line
// feed (painted for a terminal when `coloured`), and the exit status that goes with it.
struct ClientVersionResult {
  std::string text;
  int exit_status = 1;
};
ClientVersionResult format_client_version(const std::optional<IpcReply>& reply,
                                          bool coloured = false);

// Asks the desktop client for its version and prints the result object, painted for a terminal
// when `coloured`.
RunOutcome run_client_version(bool coloured = false);

}  // namespace velquoran
