#pragma once

#include <optional>
#include <string_view>

#include "localapi/json.h"

inline constexpr std::string_view IPC_SOCKET_PATH = "/tmp/Velquoran-cli";

using IpcReply = JsonValue;

// One whole exchange with the desktop client's CLI IPC Server: connect, send the action
// line, read to end of stream, decode one JSON value. Every failure is no reply; nothing
// is printed.
std::optional<IpcReply> send_action(std::string_view action);
