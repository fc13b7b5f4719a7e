#include "localapi/reply_rendering.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "common/console.h"
#include "json/json_reply.h"
#include "localapi/detail/reply_printing.h"

namespace velquoran {

namespace {

// Below this size a reply that is not JSON is printed with its line feed in one write, which
// costs a short copy.
constexpr std::size_t SHORT_TEXT_BYTES = 4 * 1024;

// The top-level members that decide the exit status.
constexpr std::string_view STATUS_MEMBERS[] = {"code", "errCode"};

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

// The reply printed into `sink`, pretty JSON straight from the body when it holds JSON; the
// exit status, or the first write failure.
std::expected<int, std::string> print_reply(const LocalApiReply& reply, const TextSink& sink,
                                            JsonReplyReading* reading = nullptr) {
  auto printed = print_pretty_json_reply(reply.body, "\n", STATUS_MEMBERS, sink, reading);
  if (!printed) return std::unexpected(std::move(printed.error()));
  if (printed->was_json) return reply_exit_status(printed->top_level, reply.status);
  // Not JSON: the body as it came and a line feed.
  const int status = is_success_status(reply.status) ? 0 : 1;
  const std::string_view body(reply.body);
  if (body.size() < SHORT_TEXT_BYTES) {
    auto written = sink.write(std::string(body) + "\n");
    if (!written) return std::unexpected(std::move(written.error()));
    return status;
  }
  for (const std::string_view block : {body, std::string_view("\n")}) {
    auto written = sink.write(block);
    if (!written) return std::unexpected(std::move(written.error()));
  }
  return status;
}

// Read whole into a value: slower than the printer and holding the value besides the text, which
// a reply meant for a screen can afford.
RunOutcome print_coloured_reply(const JsonValue& value, std::uint16_t http_status) {
  auto written = write_stdout(to_coloured_pretty_json(value) + "\n");
  if (!written) return std::unexpected(std::move(written.error()));
  return reply_exit_status(value, http_status);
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
  std::string text;
  const TextSink into_text{.write = [&](std::string_view block) {
    text += block;
    return std::expected<void, std::string>();
  }};
  const auto status = print_reply(reply, into_text);
  return {std::move(text), *status};
}

RunOutcome render_reply(const LocalApiReply& reply, bool coloured) {
  if (coloured) {
    if (const auto value = parse_json(reply.body)) {
      return print_coloured_reply(*value, reply.status);
    }
  }
  return render_read_reply(reply, nullptr);
}

RunOutcome render_read_reply(const LocalApiReply& reply, JsonReplyReading* reading) {
  // The pretty form of a reply is about as large as its body, and larger when it came compact.
  auto status = print_reply(reply, stdout_sink(reply.body.size()), reading);
  if (!status) return std::unexpected(std::move(status.error()));
  return *status;
}

}  // namespace velquoran
