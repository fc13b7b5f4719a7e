#pragma once

#include <optional>
#include <string_view>

#include "json/json.h"

namespace velquoran {

inline constexpr std::string_view IPC_SOCKET_PATH = "/tmp/Velquoran-cli";

using IpcReply = JsonValue;

// One whole exchange with the desktop client's CLI IPC Server: connect, send the action
// line, read to end of stream, decode one JSON value. Every failure is no reply; nothing
// is printed. A server running as another user (not root) is not believed, and an exchange
// that outlasts IPC_EXCHANGE_TIME_LIMIT or a reply that outgrows IPC_REPLY_LIMIT
// (ipc_exchange.h) is given up.
std::optional<IpcReply> send_action(std::string_view action);

}  // namespace velquoran
