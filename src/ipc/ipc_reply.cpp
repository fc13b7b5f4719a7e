/*
 * Gates raw reply bytes through UTF-8 validation, trimming and JSON parsing.
 */
#include "ipc/ipc_reply.h"

#include "common/unicode_text.h"
#include "json/json.h"

namespace velquoran {

std::optional<IpcReply> decode_ipc_reply(std::string_view received) {
  if (!is_valid_utf8(received)) return std::nullopt;
  // An empty or blank reply fails here: no value remains.
  auto value = parse_json(trim_white_space(received));
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace velquoran
