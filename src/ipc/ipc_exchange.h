#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "ipc/ipc_channel.h"

namespace velquoran {

// A desktop client that accepts the connection and never answers must not hold a script
// forever: connect, write and read together get this long, after which there is no reply.
inline constexpr std::chrono::milliseconds IPC_EXCHANGE_TIME_LIMIT{5000};

// A reply is one small JSON object. A server that streams past this many bytes is cut off
// (no reply) before it can fill the memory in the time the bound above allows.
inline constexpr std::size_t IPC_REPLY_LIMIT = std::size_t{64} << 20;

// `send_action` with the socket path and the time bound given, so that tests can wait less
// than IPC_EXCHANGE_TIME_LIMIT for a silent server. Production code goes through send_action.
std::optional<IpcReply> send_action_at(std::string_view socket_path, std::string_view action,
                                       std::chrono::milliseconds time_limit);

}  // namespace velquoran
