#include "ipc/ipc_channel.h"
// PLACEHOLDER
std::optional<IpcReply> send_action(std::string_view) { return std::nullopt; }
