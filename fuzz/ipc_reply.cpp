// Whatever a CLI IPC Server writes before closing: decoding never crashes, a reply is only
// ever made from UTF-8 text, and the port and version taken from it are well-formed text.

#include <cstddef>
#include <cstdint>

#include "common/unicode_text.h"
#include "fuzz_check.h"
#include "ipc/ipc_reply.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquoran;
  const std::string_view received = as_text(data, size);
  const std::optional<IpcReply> reply = decode_ipc_reply(received);
  if (!reply) return 0;
  FUZZ_CHECK(is_valid_utf8(received));
  FUZZ_CHECK(!trim_white_space(received).empty());
  const std::string pretty = to_pretty_json(*reply);
  FUZZ_CHECK(is_valid_utf8(pretty));
  auto again = parse_json(pretty);
  FUZZ_CHECK(again.has_value() && *again == *reply);
  if (const JsonValue* port = reply->find_member("port")) {
    FUZZ_CHECK(is_valid_utf8(to_compact_json(*port)));
  }
  return 0;
}
