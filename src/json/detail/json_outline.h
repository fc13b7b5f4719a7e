#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/large_buffer.h"
#include "json/json.h"
#include "json/json_reply.h"

namespace velquoran::json_text {

// The reply printer's inside, for src/json and its tests only. A JSON text is read for printing
// by the one reader that parse_json uses, and each object's members are located in the text and
// put in key order, so that the pretty form can be written straight from the text: a reply of
// many megabytes is then printed without building a JsonValue, holding sixteen bytes per member
// or element besides the text itself.
//
// An entry is one array element or object member; a container is one array or object, whose
// entries lie together in `entries`: an array's in the order written, an object's in key order
// with the last of each repeated key kept.
struct JsonOutlineEntry {
  // An object member's key: the offset of its first byte in the text, where it holds no escape
  // and ends before a quote; or, with KEY_DECODED, its offset in decoded_keys.
  std::uint32_t key_at = 0;
  std::uint32_t key_size_and_kind = 0;  // the key's size, the flags below, the value's kind
  std::uint32_t value_at = 0;           // first byte of the value's text
  // Past the last byte of a scalar's text; for an array or object, its index in `containers`.
  std::uint32_t value_end_or_container = 0;

  static constexpr std::uint32_t KEY_SIZE_MASK = (std::uint32_t{1} << 27) - 1;
  static constexpr std::uint32_t KEY_DECODED = std::uint32_t{1} << 27;
  static constexpr unsigned KIND_SHIFT = 28;
  enum Kind : std::uint32_t {
    kVerbatim = 0,         // a scalar the pretty form writes exactly as the text does
    kEscapedString = 1,    // a string with escapes, written again from its value
    kRewrittenNumber = 2,  // a number the pretty form writes in its own way
    kObject = 3,
    kArray = 4,
  };
  Kind kind() const { return static_cast<Kind>(key_size_and_kind >> KIND_SHIFT); }
  std::uint32_t key_size() const { return key_size_and_kind & KEY_SIZE_MASK; }
};
struct JsonOutlineContainer {
  std::uint32_t first_entry = 0;  // in `entries`
  std::uint32_t entry_count = 0;
};
struct JsonTextOutline {
  std::string_view text;
  JsonOutlineEntry root;  // the text's value, without a key
  std::vector<JsonOutlineContainer, LargeBufferAllocator<JsonOutlineContainer>> containers;
  std::vector<JsonOutlineEntry, LargeBufferAllocator<JsonOutlineEntry>> entries;
  std::string decoded_keys;
};

enum class JsonOutlineFailure {
  kNotJson,   // parse_json fails on the text
  kTooLarge,  // offsets or sizes would not fit: use parse_json and to_pretty_json
};

std::expected<JsonTextOutline, JsonOutlineFailure> outline_json_text(std::string_view text);

// The value of a top-level member as parse_json reads it; nothing when the text holds no object
// or the object has no such member.
std::optional<JsonValue> outline_top_level_member(const JsonTextOutline& outline,
                                                  std::string_view key);

// Writes what to_pretty_json writes for the value of the text, then `ending`, in blocks of
// about `block_size` bytes handed to `write_block` in order. The first failure of
// `write_block` ends the writing and is returned.
std::expected<void, std::string> write_pretty_json_text(const JsonTextOutline& outline,
                                                        std::string_view ending,
                                                        std::size_t block_size,
                                                        const JsonBlockSink& write_block);

}  // namespace velquoran::json_text
