#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velquoran {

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

// An object of members given in any order: in key order, the last of each repeated key kept.
// Costs one sort, however many members there are.
JsonObject json_object_from_members(std::vector<JsonMember> members);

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

// The pretty form for a person at a terminal: the same text with each key and scalar wrapped in
// a terminal colour sequence and a reset, kind by kind.
std::string to_coloured_pretty_json(const JsonValue& value);

// No white space at all.
std::string to_compact_json(const JsonValue& value);

}  // namespace velquoran
