#include "localapi/reply_rendering.h"
// PLACEHOLDER
int reply_exit_status(const JsonValue&, std::uint16_t) { return 1; }
RenderedReply format_reply(const LocalApiReply&) { return {"PLACEHOLDER", 1}; }
RunOutcome render_reply(const LocalApiReply&) { return std::unexpected(std::string("PLACEHOLDER")); }
