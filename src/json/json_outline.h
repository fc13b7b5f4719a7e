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

namespace velquoran {

// A JSON text read for printing only. It is checked by exactly the rules of parse_json, and
// each object's members are located in the text and put in key order, so that the pretty form
// can be written straight from the text: a reply of many megabytes is then printed without
// building a JsonValue, holding sixteen bytes per member or element besides the text itself.
//
// An entry is one array element or object member; a container is one array or object, whose
// entries lie together in its part's `entries`: an array's in the order written, an object's
// in key order with the last of each repeated key kept.
struct JsonOutlineEntry {
  // An object member's key: the offset of its first byte in the text, where it holds no escape
  // and ends before a quote; or, with KEY_DECODED, its offset in its part's decoded_keys.
  std::uint32_t key_at = 0;
  std::uint32_t key_size_and_kind = 0;  // the key's size, the flags below, the value's kind
  std::uint32_t value_at = 0;           // first byte of the value's text
  // Past the last byte of a scalar's text; for an array or object, its index in its part's
  // `containers`.
  std::uint32_t value_end_or_container = 0;

  static constexpr std::uint32_t KEY_SIZE_MASK = (std::uint32_t{1} << 26) - 1;
  // The key's decoded text and the container are the second part's (see JsonTextOutline).
  static constexpr std::uint32_t SECOND_PART = std::uint32_t{1} << 26;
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
  std::size_t part() const { return (key_size_and_kind & SECOND_PART) != 0 ? 1 : 0; }
};
struct JsonOutlineContainer {
  std::uint32_t first_entry = 0;  // in the same part's `entries`
  std::uint32_t entry_count = 0;
};
// What one thread found in its part of the text.
struct JsonOutlinePart {
  std::vector<JsonOutlineContainer, LargeBufferAllocator<JsonOutlineContainer>> containers;
  std::vector<JsonOutlineEntry, LargeBufferAllocator<JsonOutlineEntry>> entries;
  std::string decoded_keys;
};
// A large text is outlined in two parts, each by its own thread; the second part's tables
// stay where that thread built them, and its entries say so.
struct JsonTextOutline {
  std::string_view text;
  JsonOutlineEntry root;  // the text's value, without a key
  std::array<JsonOutlinePart, 2> parts;
};

enum class JsonOutlineFailure {
  kNotJson,   // parse_json fails on the text
  kTooLarge,  // offsets or sizes would not fit: use parse_json and to_pretty_json
};

// From this size on a text is outlined by two threads, each from one half.
inline constexpr std::size_t JSON_OUTLINE_SPLIT_BYTES = std::size_t{4} << 20;

// `split_from_bytes` lets tests take the two-thread path on small texts.
std::expected<JsonTextOutline, JsonOutlineFailure> outline_json_text(
    std::string_view text, std::size_t split_from_bytes = JSON_OUTLINE_SPLIT_BYTES);

// The value of a top-level member as parse_json reads it; nothing when the text holds no object
// or the object has no such member.
std::optional<JsonValue> outline_top_level_member(const JsonTextOutline& outline,
                                                  std::string_view key);

// Writes what to_pretty_json writes for the value of the text, then `ending`, in blocks of
// about `block_size` bytes handed to `write_block` in order. The first failure of
// `write_block` ends the writing and is returned.
using JsonBlockWriter = std::function<std::expected<void, std::string>(std::string_view)>;
std::expected<void, std::string> write_pretty_json_text(const JsonTextOutline& outline,
                                                        std::string_view ending,
                                                        std::size_t block_size,
                                                        const JsonBlockWriter& write_block);

}  // namespace velquoran
