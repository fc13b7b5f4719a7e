#include "localapi/reply_rendering.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "common/console.h"
#include "common/stdout_pipeline.h"
#include "json/json_outline.h"

namespace velquoran {

namespace {

// Large enough that writing costs few system calls, small enough to stay in the cache.
constexpr std::size_t OUTPUT_BLOCK_BYTES = 256 * 1024;
constexpr std::size_t SHORT_OUTPUT_BLOCK_BYTES = 4 * 1024;

// From this size on, a reply is printed while a second thread writes what is ready: starting
// the thread costs less than the time its system calls then overlap.
constexpr std::size_t PIPELINED_OUTPUT_BYTES = std::size_t{1} << 20;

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

// reply_exit_status of the value the outlined text holds: it looks at two top-level members
// only, so only those are read into values.
int outlined_exit_status(const JsonTextOutline& outline, std::uint16_t http_status) {
  const std::string_view text = outline.text;
  const std::size_t top = text.find_first_not_of(" \t\n\r");
  if (top == std::string_view::npos || text[top] != '{') {
    return reply_exit_status(JsonValue(nullptr), http_status);
  }
  JsonObject members;
  for (const char* key : {"code", "errCode"}) {
    if (auto value = outline_top_level_member(outline, key)) members.set(key, std::move(*value));
  }
  return reply_exit_status(JsonValue(std::move(members)), http_status);
}

// The reply printed through `write_block`, pretty JSON straight from the body when it holds
// JSON; the exit status, or the first write failure.
std::expected<int, std::string> print_reply(const LocalApiReply& reply,
                                            const JsonBlockWriter& write_block) {
  auto outline = outline_json_text(reply.body);
  if (outline) {
    const int status = outlined_exit_status(*outline, reply.status);
    // A short reply is printed through a buffer of its own size, which costs no mapping of
    // fresh memory.
    const std::size_t block_size =
        std::clamp(2 * reply.body.size(), SHORT_OUTPUT_BLOCK_BYTES, OUTPUT_BLOCK_BYTES);
    auto written = write_pretty_json_text(*outline, "\n", block_size, write_block);
    if (!written) return std::unexpected(std::move(written.error()));
    return status;
  }
  // Too large to outline (4 GiB): the value is built and written whole.
  if (outline.error() == JsonOutlineFailure::kTooLarge) {
    if (const auto value = parse_json(reply.body)) {
      auto written = write_block(to_pretty_json(*value) + "\n");
      if (!written) return std::unexpected(std::move(written.error()));
      return reply_exit_status(*value, reply.status);
    }
  }
  // Not JSON: the body as it came and a line feed, in one write when that costs a short copy.
  const int status = is_success_status(reply.status) ? 0 : 1;
  if (reply.body.size() < SHORT_OUTPUT_BLOCK_BYTES) {
    auto written = write_block(std::string(reply.body.begin(), reply.body.end()) + "\n");
    if (!written) return std::unexpected(std::move(written.error()));
    return status;
  }
  for (const std::string_view block : {std::string_view(reply.body), std::string_view("\n")}) {
    auto written = write_block(block);
    if (!written) return std::unexpected(std::move(written.error()));
  }
  return status;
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
  const auto status = print_reply(reply, [&](std::string_view block) {
    text += block;
    return std::expected<void, std::string>();
  });
  return {std::move(text), *status};
}

RunOutcome render_reply(const LocalApiReply& reply) {
  // The pretty form of a reply is about as large as its body, and larger when it came compact.
  prepare_stdout_for(reply.body.size());
  if (reply.body.size() < PIPELINED_OUTPUT_BYTES) {
    auto status = print_reply(reply, write_stdout);
    if (!status) return std::unexpected(std::move(status.error()));
    return *status;
  }
  int exit_status = 0;
  auto written =
      write_stdout_pipelined([&](const BlockSink& sink) -> std::expected<void, std::string> {
        auto status = print_reply(reply, sink);
        if (!status) return std::unexpected(std::move(status.error()));
        exit_status = *status;
        return {};
      });
  if (!written) return std::unexpected(std::move(written.error()));
  return exit_status;
}

}  // namespace velquoran
