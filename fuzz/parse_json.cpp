// Any text: reading never crashes, a value that reads writes compact and pretty texts that
// read back to the same value and a coloured text that is the pretty one with colours, and the
// reader's two handlers agree: the one that builds the value for parse_json and the one that
// outlines the text for the reply printer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "common/unicode_text.h"
#include "fuzz_check.h"
#include "json/detail/json_outline.h"
#include "json/detail/json_reader.h"
#include "json/json.h"
#include "json/json_reply.h"

namespace velquoran {

namespace {

void check_reads_back(const JsonValue& value, const std::string& text) {
  auto again = parse_json(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == value);
  // Equality of doubles cannot tell 0.0 from -0.0; the texts can.
  FUZZ_CHECK(to_compact_json(*again) == to_compact_json(value));
}

// The printer that works from the text must accept exactly what parse_json accepts, and print
// exactly what to_pretty_json prints, whatever the size of the blocks it hands out.
void check_outline(std::string_view text, const std::expected<JsonValue, std::string>& value) {
  const auto outline = json_text::outline_json_text(text);
  if (!outline) {
    FUZZ_CHECK(outline.error() == json_text::JsonOutlineFailure::kTooLarge || !value);
    return;
  }
  FUZZ_CHECK(value.has_value());
  std::string printed;
  const auto written = json_text::write_pretty_json_text(
      *outline, "\n", 1 + text.size() % 61, [&](std::string_view block) {
        printed += block;
        return std::expected<void, std::string>();
      });
  FUZZ_CHECK(written.has_value());
  FUZZ_CHECK(printed == to_pretty_json(*value) + "\n");
  std::vector<std::string> keys = {"code", "errCode", ""};
  if (const JsonObject* object = value->as_object(); object && !object->members.empty()) {
    keys.push_back(object->members.front().key);
    keys.push_back(object->members.back().key);
  }
  for (const std::string& key : keys) {
    const std::optional<JsonValue> member = json_text::outline_top_level_member(*outline, key);
    const JsonValue* expected = value->find_member(key);
    FUZZ_CHECK(member.has_value() == (expected != nullptr));
    if (member) FUZZ_CHECK(*member == *expected);
  }
}

// The printer's public face: the same bytes, and the asked-for members of the top level.
void check_printed_reply(std::string_view text,
                         const std::expected<JsonValue, std::string>& value) {
  static constexpr std::string_view KEYS[] = {"code", "errCode"};
  std::string printed;
  const TextSink into_printed{.write = [&](std::string_view block) {
    printed += block;
    return std::expected<void, std::string>();
  }};
  const auto reply = print_pretty_json_reply(text, "\n", KEYS, into_printed);
  FUZZ_CHECK(reply.has_value());
  FUZZ_CHECK(reply->was_json == value.has_value());
  if (!value) {
    FUZZ_CHECK(printed.empty());
    return;
  }
  FUZZ_CHECK(printed == to_pretty_json(*value) + "\n");
  FUZZ_CHECK(reply->top_level.is_object() == value->is_object());
  for (const std::string_view key : KEYS) {
    const JsonValue* expected = value->find_member(key);
    const JsonValue* got = reply->top_level.find_member(key);
    FUZZ_CHECK((got != nullptr) == (expected != nullptr));
    if (got) FUZZ_CHECK(*got == *expected);
  }
}

// Bytes that come a few at a time: with `as_asked`, each wait brings what the reader asks for.
struct Arrival {
  std::string_view text;
  std::size_t step;
  bool as_asked;

  const char* operator()(const char* end, std::size_t wanted) const {
    const std::size_t more = as_asked ? std::max(wanted, step) : step;
    const auto left = static_cast<std::size_t>(text.data() + text.size() - end);
    return end + std::min(more, left);
  }
};

// Takes every event; only where the reading ends matters.
struct AcceptingHandler {
  bool begin_container(bool, const char*) { return true; }
  bool end_container(bool, const char*) { return true; }
  bool key(const json_text::JsonToken&) { return true; }
  bool string(const json_text::JsonToken&) { return true; }
  bool number(const char*, const char*, bool) { return true; }
  bool literal(json_text::JsonLiteral, const char*, const char*) { return true; }
};

// Reading the text while its bytes arrive, or in two parts, ends as reading it whole does, with
// the same message, and outlines it for the same printed bytes.
void check_arriving(std::string_view text, const std::expected<JsonValue, std::string>& value) {
  // A reader that is given fewer bytes than it asks for reads long tokens again and again.
  Arrival arrival{text, 1 + text.size() % 5, text.size() > 4096};
  const json_text::ArrivingText arriving = arrival;
  json_text::Reader r = json_text::make_reader(text);
  r.arriving = &arriving;
  r.end = text.data();
  AcceptingHandler handler;
  const bool read = json_text::read_json(r, handler);
  FUZZ_CHECK(read == value.has_value());
  if (!read) FUZZ_CHECK(json_text::failure_message(r) == value.error());

  const auto outline = json_text::outline_arriving_json_text(text, arriving);
  const auto whole = json_text::outline_json_text(text);
  FUZZ_CHECK(outline.has_value() == whole.has_value());
  // Read in two parts, the latter by a second reader from a comma past a third or two thirds
  // of the text.
  const auto first_third = json_text::outline_json_text_in_two(text, text.size() / 3);
  const auto second_third = json_text::outline_json_text_in_two(text, text.size() * 2 / 3);
  FUZZ_CHECK(first_third.has_value() == whole.has_value());
  FUZZ_CHECK(second_third.has_value() == whole.has_value());
  if (!outline) {
    FUZZ_CHECK(outline.error() == whole.error());
    FUZZ_CHECK(first_third.error() == whole.error() && second_third.error() == whole.error());
    return;
  }
  const auto print = [](const json_text::JsonTextOutline& read) {
    std::string printed;
    const auto written =
        json_text::write_pretty_json_text(read, "\n", 4096, [&](std::string_view block) {
          printed += block;
          return std::expected<void, std::string>();
        });
    FUZZ_CHECK(written.has_value());
    return printed;
  };
  const std::string printed = print(*whole);
  FUZZ_CHECK(print(*outline) == printed);
  FUZZ_CHECK(print(*first_third) == printed);
  FUZZ_CHECK(print(*second_third) == printed);
}

// The coloured form is the pretty one with colour sequences around keys and scalars: the
// written text holds no escape byte of its own, so taking the sequences out must leave it.
void check_coloured(const JsonValue& value, const std::string& pretty) {
  std::string coloured = to_coloured_pretty_json(value);
  std::string plain;
  plain.reserve(coloured.size());
  for (std::size_t at = 0; at < coloured.size();) {
    if (coloured[at] != '\x1b') {
      plain += coloured[at++];
      continue;
    }
    const std::size_t end = coloured.find('m', at);
    FUZZ_CHECK(end != std::string::npos && end - at <= 7);
    at = end + 1;
  }
  FUZZ_CHECK(plain == pretty);
}

}  // namespace

}  // namespace velquoran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquoran;
  const std::string_view text = as_text(data, size);
  auto value = parse_json(text);
  check_outline(text, value);
  check_printed_reply(text, value);
  check_arriving(text, value);
  if (!value) {
    FUZZ_CHECK(value.error().find(" at line ") != std::string::npos);
    return 0;
  }
  const std::string compact = to_compact_json(*value);
  const std::string pretty = to_pretty_json(*value);
  for (const char c : compact) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  if (is_valid_utf8(text)) {
    FUZZ_CHECK(is_valid_utf8(compact));
    FUZZ_CHECK(is_valid_utf8(pretty));
  }
  check_reads_back(*value, compact);
  check_reads_back(*value, pretty);
  check_coloured(*value, pretty);
  return 0;
}
