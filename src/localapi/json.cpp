#include "localapi/json.h"

#include <algorithm>

JsonValue::JsonValue(std::int64_t n) {
  if (n >= 0) {
    data = static_cast<std::uint64_t>(n);
  } else {
    data = n;
  }
}

const JsonValue* JsonValue::find_member(std::string_view key) const {
  const JsonObject* object = as_object();
  return object ? object->find(key) : nullptr;
}

namespace {

template <typename Members>
auto lower_bound_key(Members& members, std::string_view key) {
  // std::string_view compares through char_traits<char>, which orders bytes as unsigned.
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const JsonMember& m, std::string_view k) { return m.key < k; });
}

}  // namespace

const JsonValue* JsonObject::find(std::string_view key) const {
  auto it = lower_bound_key(members, key);
  return (it != members.end() && it->key == key) ? &it->value : nullptr;
}

void JsonObject::set(std::string key, JsonValue value) {
  auto it = lower_bound_key(members, key);
  if (it != members.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    members.insert(it, JsonMember{std::move(key), std::move(value)});
  }
}

// PLACEHOLDER: reader and writers arrive with the JSON module.
std::expected<JsonValue, std::string> parse_json(std::string_view) {
  return std::unexpected(std::string("PLACEHOLDER"));
}
std::expected<std::vector<JsonMemberInText>, std::string> parse_json_object_members(
    std::string_view) {
  return std::unexpected(std::string("PLACEHOLDER"));
}
std::string to_pretty_json(const JsonValue&) { return "PLACEHOLDER"; }
std::string to_compact_json(const JsonValue&) { return "PLACEHOLDER"; }
