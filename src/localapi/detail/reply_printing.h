#pragma once

// The inside of localapi, for its own files: printing a reply whose body was read while it
// arrived.

#include "common/run_outcome.h"
#include "json/json_reply.h"
#include "localapi/reply_rendering.h"

namespace velquoran {

// render_reply, taking what `reading` found of the body when it read this very body.
RunOutcome render_read_reply(const LocalApiReply& reply, JsonReplyReading* reading);

}  // namespace velquoran
