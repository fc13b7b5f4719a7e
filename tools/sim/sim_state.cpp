#include "sim/sim_state.h"

#include <algorithm>
#include <set>
#include <variant>

#include "common/unicode_text.h"
#include "json/json.h"

namespace velquoran {

namespace {

std::unexpected<std::string> wrong(std::string what) {
  return std::unexpected(std::move(what));
}

// A null result means either that the member is missing or that it is not a list; present tells
// the two apart. The caller takes a missing list as empty and refuses the other case.
const JsonArray* list_member(const JsonValue& state, std::string_view key, bool& present) {
  const JsonValue* value = state.find_member(key);
  present = value != nullptr;
  return value ? std::get_if<JsonArray>(&value->data) : nullptr;
}

// Accepts only a value held as uint64_t, so a string such as "7" gives nothing. A null pointer is
// allowed, which lets callers pass find_member's result straight in.
std::optional<std::uint64_t> whole_number(const JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* n = std::get_if<std::uint64_t>(&value->data)) return *n;
  return std::nullopt;
}

}  // namespace

std::expected<SimModel, std::string> sim_model_from_state(std::string_view text) {
  if (!is_valid_utf8(text)) return wrong("not UTF-8 text");
  const auto state = parse_json(trim_white_space(text));
  if (!state) return wrong("not JSON: " + state.error());
  if (!state->is_object()) return wrong("not a JSON object");

  SimModel model;
  // Sets, not searches of the lists so far: a file of many entries loads in n log n.
  std::set<std::uint64_t> group_ids;
  std::set<std::uint64_t> codes;
  bool present = false;
  const JsonArray* groups = list_member(*state, "groups", present);
  if (present && groups == nullptr) return wrong("\"groups\" is not a list");
  for (const JsonValue& group : groups ? *groups : JsonArray()) {
    const auto id = whole_number(group.find_member("groupId"));
    const JsonValue* name = group.find_member("groupName");
    if (!id || *id == 0) return wrong("a group without a positive integer \"groupId\"");
    if (name == nullptr || name->as_string() == nullptr) {
      return wrong("group " + std::to_string(*id) + " has no string \"groupName\"");
    }
    if (!group_ids.insert(*id).second) {
      return wrong("group " + std::to_string(*id) + " appears twice");
    }
    model.groups.push_back({.id = *id, .name = *name->as_string()});
  }

  const JsonArray* environments = list_member(*state, "environments", present);
  if (present && environments == nullptr) return wrong("\"environments\" is not a list");
  for (const JsonValue& environment : environments ? *environments : JsonArray()) {
    const auto code = whole_number(environment.find_member("containerCode"));
    if (!code) return wrong("an environment without a non-negative integer \"containerCode\"");
    const std::string which = "environment " + std::to_string(*code);
    if (!codes.insert(*code).second) return wrong(which + " appears twice");
    SimEnvironment entry{.code = *code, .name = "sim-env-" + std::to_string(*code)};
    if (const JsonValue* name = environment.find_member("containerName")) {
      if (name->as_string() == nullptr) return wrong(which + ": \"containerName\" is not a string");
      entry.name = *name->as_string();
    }
    if (const JsonValue* remark = environment.find_member("remark")) {
      if (remark->as_string() == nullptr) return wrong(which + ": \"remark\" is not a string");
      entry.remark = *remark->as_string();
    }
    if (const JsonValue* group = environment.find_member("groupId");
        group != nullptr && *group != JsonValue()) {
      const auto id = whole_number(group);
      if (!id || !group_ids.contains(*id)) {
        return wrong(which + ": \"groupId\" names no group of the file");
      }
      entry.group_id = *id;
    }
    model.environments.push_back(std::move(entry));
  }

  model.next_code = codes.empty() ? std::optional<std::uint64_t>(1) : id_after(*codes.rbegin());
  model.next_group_id =
      group_ids.empty() ? std::optional<std::uint64_t>(1) : id_after(*group_ids.rbegin());
  return model;
}

JsonValue sim_state_json(const SimModel& model) {
  JsonArray environments;
  for (const SimEnvironment& environment : model.environments) {
    JsonObject entry;
    entry.set("containerCode", JsonValue(environment.code));
    entry.set("containerName", JsonValue(environment.name));
    entry.set("groupId", environment.group_id ? JsonValue(*environment.group_id) : JsonValue());
    entry.set("remark", JsonValue(environment.remark));
    environments.push_back(JsonValue(std::move(entry)));
  }
  JsonArray groups;
  for (const SimGroup& group : model.groups) {
    JsonObject entry;
    entry.set("groupId", JsonValue(group.id));
    entry.set("groupName", JsonValue(group.name));
    groups.push_back(JsonValue(std::move(entry)));
  }
  JsonObject state;
  state.set("environments", JsonValue(std::move(environments)));
  state.set("groups", JsonValue(std::move(groups)));
  return JsonValue(std::move(state));
}

std::string sim_state_text(const SimModel& model) {
  return to_pretty_json(sim_state_json(model)) + "\n";
}

}  // namespace velquoran
