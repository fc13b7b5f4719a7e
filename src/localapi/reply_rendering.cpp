#include "localapi/reply_rendering.h"

#include <utility>
#include <variant>

#include "common/console.h"

namespace {

bool is_success_status(std::uint16_t http_status) {
  return http_status >= 200 && http_status <= 299;
}

// Only an integer zero written as such, or the exact text "0", means success: 0.0 and -0 read
// as floating-point numbers and fail like any other value.
bool is_success_code(const JsonValue& code) {
  if (const auto* number = std::get_if<std::uint64_t>(&code.data)) return *number == 0;
  if (const auto* text = code.as_string()) return *text == "0";
  return false;
}

}  // namespace

int reply_exit_status(const JsonValue& reply, std::uint16_t http_status) {
  if (reply.is_object()) {
    if (const JsonValue* code = reply.find_member("code")) return is_success_code(*code) ? 0 : 1;
    if (!is_success_status(http_status)) return 1;
    return reply.find_member("errCode") != nullptr ? 1 : 0;
  }
  return is_success_status(http_status) ? 0 : 1;
}

RenderedReply format_reply(const LocalApiReply& reply) {
  auto value = parse_json(reply.body);
  if (!value) return {reply.body + "\n", is_success_status(reply.status) ? 0 : 1};
  return {to_pretty_json(*value) + "\n", reply_exit_status(*value, reply.status)};
}

RunOutcome render_reply(const LocalApiReply& reply) {
  RenderedReply rendered = format_reply(reply);
  auto written = write_stdout(rendered.text);
  if (!written) return std::unexpected(std::move(written.error()));
  return rendered.exit_status;
}
