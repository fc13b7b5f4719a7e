#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/large_buffer.h"

struct JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;

// Members kept in ascending byte order of their keys (bytes compared as unsigned), each key
// once. Setting a present key replaces its value in place.
struct JsonObject {
  std::vector<JsonMember> members;

  // Defined below JsonMember, where the member type is complete.
  JsonObject();
  JsonObject(std::vector<JsonMember> sorted_members);
  JsonObject(const JsonObject&);
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(const JsonObject&);
  JsonObject& operator=(JsonObject&&) noexcept;
  ~JsonObject();
  friend bool operator==(const JsonObject&, const JsonObject&);

  const JsonValue* find(std::string_view key) const;
  void set(std::string key, JsonValue value);
};

// One JSON value. Numbers come in three kinds: a non-negative integer is always held as
// std::uint64_t, a negative one as std::int64_t, anything else as double.
struct JsonValue {
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, JsonArray, JsonObject>;
  Storage data = nullptr;

  // Defined below JsonMember: building the variant needs every alternative complete.
  JsonValue();
  JsonValue(std::nullptr_t);
  JsonValue(bool b);
  JsonValue(std::uint64_t n);
  // Keeps the number-kind rule: a non-negative value lands in the unsigned kind.
  JsonValue(std::int64_t n);
  JsonValue(double d);
  JsonValue(std::string s);
  JsonValue(const char* s);
  JsonValue(JsonArray a);
  JsonValue(JsonObject o);

  bool is_object() const { return std::holds_alternative<JsonObject>(data); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }

  // A top-level member by exact key; a value that is not an object has no members.
  const JsonValue* find_member(std::string_view key) const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

struct JsonMember {
  std::string key;
  JsonValue value;

  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline JsonObject::JsonObject() = default;
inline JsonObject::JsonObject(std::vector<JsonMember> sorted_members)
    : members(std::move(sorted_members)) {}
inline JsonObject::JsonObject(const JsonObject&) = default;
inline JsonObject::JsonObject(JsonObject&&) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject&) = default;
inline JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
inline JsonObject::~JsonObject() = default;
inline bool operator==(const JsonObject& a, const JsonObject& b) {
  return a.members == b.members;
}

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(std::nullptr_t) {}
inline JsonValue::JsonValue(bool b) : data(b) {}
inline JsonValue::JsonValue(std::uint64_t n) : data(n) {}
inline JsonValue::JsonValue(double d) : data(d) {}
inline JsonValue::JsonValue(std::string s) : data(std::move(s)) {}
inline JsonValue::JsonValue(const char* s) : data(std::string(s)) {}
inline JsonValue::JsonValue(JsonArray a) : data(std::move(a)) {}
inline JsonValue::JsonValue(JsonObject o) : data(std::move(o)) {}

// Arrays and objects may nest this deep; one level more makes a text unreadable.
inline constexpr std::size_t JSON_MAX_DEPTH = 127;

// Reads exactly one JSON value, JSON white space allowed around it. The error is a reason
// such as "EOF while parsing a value", followed by " at line L column C" when a position
// is known.
std::expected<JsonValue, std::string> parse_json(std::string_view text);

// The top-level members of an object text in the order written, repeated keys kept, for
// decoders that must notice a member given twice. `line` and `column` locate the end of the
// member's key, where such a decoder reports "duplicate field `key` at line L column C".
struct JsonMemberInText {
  std::string key;
  JsonValue value;
  std::size_t line = 0;
  std::size_t column = 0;
};
std::expected<std::vector<JsonMemberInText>, std::string> parse_json_object_members(
    std::string_view text);

// Two-space indented form, members in key order, no final line feed.
std::string to_pretty_json(const JsonValue& value);

// No white space at all.
std::string to_compact_json(const JsonValue& value);

// A JSON text read for printing only. It is checked by exactly the rules of parse_json, and
// each object's members are located in the text and put in key order, so that the pretty form
// can be written straight from the text: a reply of many megabytes is then printed without
// building a JsonValue, holding sixteen bytes per member or element besides the text itself.
//
// An entry is one array element or object member; a container is one array or object, whose
// entries lie together in `entries`: an array's in the order written, an object's in key
// order with the last of each repeated key kept.
struct JsonOutlineEntry {
  // An object member's key: the offset of its first byte in the text, where it holds no escape
  // and ends before a quote; or, with KEY_DECODED, its offset in decoded_keys.
  std::uint32_t key_at = 0;
  std::uint32_t key_size_and_kind = 0;  // the key's size, KEY_DECODED, and the value's kind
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
  std::uint32_t first_entry = 0;
  std::uint32_t entry_count = 0;
};
struct JsonTextOutline {
  std::string_view text;
  JsonOutlineEntry root;  // the text's value, without a key
  std::vector<JsonOutlineContainer, LargeBufferAllocator<JsonOutlineContainer>>
      containers;  // in text order of their openings
  std::vector<JsonOutlineEntry, LargeBufferAllocator<JsonOutlineEntry>> entries;
  std::string decoded_keys;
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
