/*
 * Answers one line of the local socket protocol by reading its "action" and replying with the
 * port, the process id and version, or a failure.
 */
#include "sim/sim_ipc.h"

#include "common/unicode_text.h"
#include "json/json.h"
#include "sim/sim_model.h"

namespace velquoran {

std::string answer_ipc_request(const SimIpcIdentity& identity, std::string_view request) {
  // Stays empty when the line is not UTF-8, not JSON or has no text "action", so such input ends
  // in the unknown action reply.
  std::string action;
  if (is_valid_utf8(request)) {
    if (auto line = parse_json(trim_white_space(request))) {
      if (const JsonValue* word = line->find_member("action"); word && word->as_string()) {
        action = *word->as_string();
      }
    }
  }
  JsonObject reply;
  if (action == "getPort") {
    // A given port_text goes out as a JSON string, the real port as a number.
    reply.set("port", identity.port_text ? JsonValue(*identity.port_text)
                                         : JsonValue(std::uint64_t{identity.http_port}));
  } else if (action == "getVersion") {
    reply.set("pid", JsonValue(identity.pid));
    reply.set("version", JsonValue(identity.version));
  } else {
    return to_compact_json(mark_simulated(sim_failure(1, "[velquoran-sim] unknown action"))) + "\n";
  }
  return to_compact_json(mark_simulated(JsonValue(std::move(reply)))) + "\n";
}

}  // namespace velquoran
