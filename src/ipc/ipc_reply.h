#pragma once

#include <optional>
#include <string_view>

#include "ipc/ipc_channel.h"

namespace velquoran {

// The reply in the bytes a CLI IPC Server wrote before closing: valid UTF-8 that, once
// Unicode white space is trimmed from both ends, is exactly one JSON value. Anything else is
// no reply.
std::optional<IpcReply> decode_ipc_reply(std::string_view received);

}  // namespace velquoran
