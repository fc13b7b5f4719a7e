/*
 * Plays the Local API on an in-memory SimModel of environments, groups and the codes of running
 * browsers. answer_local_api picks a handler by the command's name; the handlers read members from
 * the body, check them, and only then change the model, so a refused request leaves it as it was.
 * Failures travel as the error side of std::expected, already built as replies, and settle folds
 * both sides into one. Each running code must name an existing environment, since browser_status
 * looks it up without a check.
 */
#include "sim/sim_model.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <variant>

namespace velquoran {

namespace {

// Failure codes follow the HTTP numbers a reader already knows.
constexpr std::int64_t BAD_REQUEST_CODE = 400;
constexpr std::int64_t NOT_FOUND_CODE = 404;
constexpr std::int64_t CONFLICT_CODE = 409;

// Every failure message says where it comes from, so that nobody takes it for the desktop
// client's wording.
std::string sim_message(std::string_view text) {
  return "[velquoran-sim] " + std::string(text);
}

JsonValue success(JsonValue data) {
  JsonObject reply;
  reply.set("code", JsonValue(std::uint64_t{0}));
  reply.set("msg", JsonValue("success"));
  reply.set("data", std::move(data));
  return JsonValue(std::move(reply));
}

JsonValue number(std::uint64_t n) {
  return JsonValue(n);
}

// An environment code as a script may send it: a non-negative integer, or its digits as text.
std::optional<std::uint64_t> as_code(const JsonValue& value) {
  // Among JSON numbers only one held as an unsigned 64-bit integer is taken; one held in another
  // form falls through to nullopt.
  if (const auto* n = std::get_if<std::uint64_t>(&value.data)) return *n;
  if (const auto* text = value.as_string(); text != nullptr && !text->empty()) {
    std::uint64_t n = 0;
    const char* end = text->data() + text->size();
    const auto [at, error] = std::from_chars(text->data(), end, n);
    // All the text must be digits: "12a" stops early, "-1" and " 1" do not parse, and
    // 18446744073709551616 is out of range. Leading zeros pass, so "007" is 7.
    if (error == std::errc() && at == end) return n;
  }
  return std::nullopt;
}

// The codes a request names with "containerCode" (one) or "containerCodes" (a list); the
// error is the failure reply.
std::expected<std::vector<std::uint64_t>, JsonValue> requested_codes(const JsonValue& body,
                                                                     bool required) {
  std::vector<std::uint64_t> codes;
  // Both members may be given. The single code then comes first and repeats are kept: 5 with the
  // list [6, 5] gives 5, 6, 5.
  if (const JsonValue* one = body.find_member("containerCode")) {
    const auto code = as_code(*one);
    if (!code) {
      return std::unexpected(sim_failure(
          BAD_REQUEST_CODE, sim_message("containerCode must be a non-negative integer")));
    }
    codes.push_back(*code);
  }
  if (const JsonValue* many = body.find_member("containerCodes")) {
    const auto* list = std::get_if<JsonArray>(&many->data);
    if (list == nullptr) {
      return std::unexpected(sim_failure(
          BAD_REQUEST_CODE, sim_message("containerCodes must be a list of environment codes")));
    }
    for (const JsonValue& element : *list) {
      const auto code = as_code(element);
      if (!code) {
        return std::unexpected(sim_failure(
            BAD_REQUEST_CODE, sim_message("containerCodes must be a list of environment codes")));
      }
      codes.push_back(*code);
    }
  }
  // An empty list counts as naming nothing. It is refused where codes are required; for
  // browser_status, which does not require them, it means the same as no list.
  if (required && codes.empty()) {
    return std::unexpected(sim_failure(
        BAD_REQUEST_CODE, sim_message("give containerCode=<code> or containerCodes=[...]")));
  }
  return codes;
}

// Points into the model's vector, so adding or deleting an environment can leave the pointer
// dangling. Use it at once and do not keep it.
SimEnvironment* find_environment(SimModel& model, std::uint64_t code) {
  const auto at = std::ranges::find(model.environments, code, &SimEnvironment::code);
  return at == model.environments.end() ? nullptr : &*at;
}

SimGroup* find_group(SimModel& model, std::uint64_t id) {
  const auto at = std::ranges::find(model.groups, id, &SimGroup::id);
  return at == model.groups.end() ? nullptr : &*at;
}

bool is_running(const SimModel& model, std::uint64_t code) {
  return std::ranges::find(model.running, code) != model.running.end();
}

// Fails unless every code names an environment.
std::expected<void, JsonValue> check_known(SimModel& model,
                                           const std::vector<std::uint64_t>& codes) {
  // Must run before per_code and before any change: per_code dereferences find_environment without
  // a test, and a list with one unknown code has to fail as a whole.
  for (const std::uint64_t code : codes) {
    if (find_environment(model, code) == nullptr) {
      return std::unexpected(
          sim_failure(NOT_FOUND_CODE,
                      sim_message("no environment with containerCode " + std::to_string(code))));
    }
  }
  return {};
}

JsonValue environment_json(const SimModel& model, const SimEnvironment& environment) {
  JsonObject object;
  object.set("containerCode", number(environment.code));
  object.set("containerName", JsonValue(environment.name));
  // An environment outside any group shows null rather than leaving the member out.
  object.set("groupId", environment.group_id ? number(*environment.group_id) : JsonValue());
  object.set("remark", JsonValue(environment.remark));
  // The status is not stored but read from the running list, so the two cannot disagree.
  object.set("status", JsonValue(is_running(model, environment.code) ? "running" : "stopped"));
  return JsonValue(std::move(object));
}

JsonValue browser_json(const SimModel& model, const SimEnvironment& environment) {
  JsonObject object;
  object.set("containerCode", number(environment.code));
  object.set("containerName", JsonValue(environment.name));
  object.set("status", JsonValue(is_running(model, environment.code) ? "running" : "stopped"));
  return JsonValue(std::move(object));
}

JsonValue group_json(const SimGroup& group) {
  JsonObject object;
  object.set("groupId", number(group.id));
  object.set("groupName", JsonValue(group.name));
  return JsonValue(std::move(object));
}

// {"list": [...], "total": n}, where n counts everything, not only the page shown.
JsonValue listing(JsonArray list, std::size_t total) {
  JsonObject object;
  object.set("total", number(total));
  object.set("list", JsonValue(std::move(list)));
  return JsonValue(std::move(object));
}

// One code gives one object, a list of codes a list, so that the reply follows the request.
JsonValue per_code(SimModel& model, const JsonValue& body,
                   const std::vector<std::uint64_t>& codes) {
  // The member is tested, not just the count: "containerCodes": [7] gets a list of one,
  // "containerCode": 7 a plain object. With both members the answer is a list.
  if (body.find_member("containerCodes") == nullptr && codes.size() == 1) {
    return browser_json(model, *find_environment(model, codes.front()));
  }
  JsonArray list;
  for (const std::uint64_t code : codes) {
    list.push_back(browser_json(model, *find_environment(model, code)));
  }
  return JsonValue(std::move(list));
}

// Turns an expected reply-or-failure into the reply.
JsonValue settle(std::expected<JsonValue, JsonValue> result) {
  return result ? std::move(*result) : std::move(result.error());
}

std::expected<JsonValue, JsonValue> start_browser(SimModel& model, const JsonValue& body) {
  auto codes = requested_codes(body, true);
  if (!codes) return std::unexpected(codes.error());
  if (auto known = check_known(model, *codes); !known) return std::unexpected(known.error());
  for (const std::uint64_t code : *codes) {
    // Tested again for each code, so that a repeated or already running one is not added twice.
    // Starting [7, 7] adds 7 once, though the reply lists it twice, as asked.
    if (!is_running(model, code)) model.running.push_back(code);
  }
  // Built after the change, so that the replies show "running".
  return success(per_code(model, body, *codes));
}

std::expected<JsonValue, JsonValue> stop_browser(SimModel& model, const JsonValue& body) {
  auto codes = requested_codes(body, true);
  if (!codes) return std::unexpected(codes.error());
  if (auto known = check_known(model, *codes); !known) return std::unexpected(known.error());
  // Stopping an environment that is not running erases nothing and still succeeds.
  for (const std::uint64_t code : *codes) std::erase(model.running, code);
  return success(per_code(model, body, *codes));
}

JsonValue stop_all_browsers(SimModel& model) {
  JsonArray stopped;
  // The codes are copied out before the list is cleared, as the reply names what was stopped. With
  // nothing running it is an empty list and still a success.
  for (const std::uint64_t code : model.running) stopped.push_back(number(code));
  model.running.clear();
  JsonObject data;
  data.set("stopped", JsonValue(std::move(stopped)));
  return success(JsonValue(std::move(data)));
}

// The open browsers, or the state of the environments the request names.
std::expected<JsonValue, JsonValue> browser_status(SimModel& model, const JsonValue& body) {
  auto codes = requested_codes(body, false);
  if (!codes) return std::unexpected(codes.error());
  if (auto known = check_known(model, *codes); !known) return std::unexpected(known.error());
  // Both arms are vectors that outlive the loop, so the reference binds to one of them without a
  // copy.
  const std::vector<std::uint64_t>& shown = codes->empty() ? model.running : *codes;
  JsonArray list;
  for (const std::uint64_t code : shown) {
    // The lookup cannot fail for named codes, which check_known has passed. For running ones it
    // relies on env_del taking a deleted code off the running list.
    list.push_back(browser_json(model, *find_environment(model, code)));
  }
  return success(JsonValue(std::move(list)));
}

// A positive integer member, when present.
std::expected<std::optional<std::uint64_t>, JsonValue> positive_member(const JsonValue& body,
                                                                       std::string_view key) {
  const JsonValue* value = body.find_member(key);
  // A missing member is a success without a value. Callers therefore test twice: first for the
  // error, then for the value.
  if (value == nullptr) return std::nullopt;
  const auto n = as_code(*value);
  // Zero is refused here although as_code takes it, since pages and page sizes count from 1.
  if (!n || *n == 0) {
    return std::unexpected(sim_failure(
        BAD_REQUEST_CODE, sim_message(std::string(key) + " must be a positive integer")));
  }
  return n;
}

// Everything, or one page when both "page" (from 1) and "pageSize" are given.
std::expected<JsonValue, JsonValue> env_list(SimModel& model, const JsonValue& body) {
  const auto page = positive_member(body, "page");
  if (!page) return std::unexpected(page.error());
  // Each member is checked even when the other is missing: page 0 alone is refused, while page 2
  // without a page size shows everything.
  const auto page_size = positive_member(body, "pageSize");
  if (!page_size) return std::unexpected(page_size.error());
  std::size_t first = 0;
  std::size_t count = model.environments.size();
  if (*page && *page_size) {
    // Past the end once the pages before this one hold every environment; the product is
    // only formed when it cannot wrap around.
    const std::uint64_t pages_before = **page - 1;
    const std::uint64_t total = model.environments.size();
    // With 3 environments and a page size of 2, page 2 has 1 page before it; 1 is not above 3 / 2
    // = 1, so first is 1 * 2 = 2. Page 3 has 2 before it, which is above 1, so first is 3, the
    // end.
    first = pages_before > total / **page_size
                ? model.environments.size()
                : static_cast<std::size_t>(std::min(pages_before * **page_size, total));
    // Never wraps, as first is at most the size. In the same example page 2 shows min(2, 3 - 2) =
    // 1 environment and page 3 shows min(2, 0) = 0, an empty list and not a failure.
    count = static_cast<std::size_t>(
        std::min<std::uint64_t>(**page_size, model.environments.size() - first));
  }
  JsonArray list;
  for (std::size_t i = first; i < first + count; ++i) {
    list.push_back(environment_json(model, model.environments[i]));
  }
  return success(listing(std::move(list), model.environments.size()));
}

// An optional text member; the error is the failure reply.
std::expected<std::optional<std::string>, JsonValue> text_member(const JsonValue& body,
                                                                 std::string_view key) {
  const JsonValue* value = body.find_member(key);
  if (value == nullptr) return std::nullopt;
  const std::string* text = value->as_string();
  // A number is not turned into text, so a name of digits sent as a JSON number is refused.
  if (text == nullptr) {
    return std::unexpected(sim_failure(
        BAD_REQUEST_CODE,
        sim_message(std::string(key) + " must be a string (use --json for names made of digits)")));
  }
  return *text;
}

std::expected<JsonValue, JsonValue> env_create(SimModel& model, const JsonValue& body) {
  const auto name = text_member(body, "containerName");
  if (!name) return std::unexpected(name.error());
  const auto remark = text_member(body, "remark");
  if (!remark) return std::unexpected(remark.error());
  const auto group_id = positive_member(body, "groupId");
  if (!group_id) return std::unexpected(group_id.error());
  // The first star opens the expected, the second the optional inside it. A request without a
  // groupId skips the lookup and makes an environment without a group.
  if (*group_id && find_group(model, **group_id) == nullptr) {
    return std::unexpected(sim_failure(
        NOT_FOUND_CODE, sim_message("no group with groupId " + std::to_string(**group_id))));
  }
  // Empty once the largest code has been handed out. The test comes before the dereference below
  // and before any change to the model.
  if (!model.next_code) {
    return std::unexpected(sim_failure(
        CONFLICT_CODE,
        sim_message("no containerCode is left to hand out: the largest, " +
                    std::to_string(std::numeric_limits<std::uint64_t>::max()) + ", is taken")));
  }
  SimEnvironment environment{
      .code = *model.next_code,
      .name = name->value_or(""),
      .group_id = *group_id,
      .remark = remark->value_or(""),
  };
  // The counter only moves forward here, so the code of a deleted environment is not handed out
  // again by a later create.
  model.next_code = id_after(environment.code);
  // An empty name is treated like a missing one. The default needs the code, so it is set once the
  // code is known: the first one created on the seeded model is "sim-env-11895685".
  if (environment.name.empty()) environment.name = "sim-env-" + std::to_string(environment.code);
  model.environments.push_back(environment);
  return success(environment_json(model, environment));
}

std::expected<JsonValue, JsonValue> env_del(SimModel& model, const JsonValue& body) {
  auto codes = requested_codes(body, true);
  if (!codes) return std::unexpected(codes.error());
  if (auto known = check_known(model, *codes); !known) return std::unexpected(known.error());
  JsonArray deleted;
  for (const std::uint64_t code : *codes) {
    // Must go along with the environment: a code left in the running list would make
    // browser_status dereference a null pointer.
    std::erase(model.running, code);
    // A repeated code passes check_known both times but erases something only once, so deleting
    // [7, 7] reports 7 a single time.
    if (std::erase_if(model.environments,
                      [code](const SimEnvironment& e) { return e.code == code; }) > 0) {
      deleted.push_back(number(code));
    }
  }
  JsonObject data;
  data.set("deleted", JsonValue(std::move(deleted)));
  return success(JsonValue(std::move(data)));
}

JsonValue group_list(const SimModel& model) {
  JsonArray list;
  for (const SimGroup& group : model.groups) list.push_back(group_json(group));
  return success(listing(std::move(list), model.groups.size()));
}

std::expected<JsonValue, JsonValue> group_create(SimModel& model, const JsonValue& body) {
  const auto name = text_member(body, "groupName");
  if (!name) return std::unexpected(name.error());
  // Unlike an environment, a group gets no default name: a missing name and an empty one are both
  // refused.
  if (!*name || (*name)->empty()) {
    return std::unexpected(sim_failure(BAD_REQUEST_CODE, sim_message("give groupName=<name>")));
  }
  // The same rule as for environments: a used-up counter is refused before anything is added, so
  // no id is given twice.
  if (!model.next_group_id) {
    return std::unexpected(sim_failure(
        CONFLICT_CODE,
        sim_message("no groupId is left to hand out: the largest, " +
                    std::to_string(std::numeric_limits<std::uint64_t>::max()) + ", is taken")));
  }
  const SimGroup group{.id = *model.next_group_id, .name = **name};
  model.next_group_id = id_after(group.id);
  model.groups.push_back(group);
  return success(group_json(group));
}

std::expected<JsonValue, JsonValue> group_del(SimModel& model, const JsonValue& body) {
  const auto id = positive_member(body, "groupId");
  if (!id) return std::unexpected(id.error());
  // positive_member lets a missing member through, so the need for an id is enforced here.
  if (!*id) return std::unexpected(sim_failure(BAD_REQUEST_CODE, sim_message("give groupId=<id>")));
  if (find_group(model, **id) == nullptr) {
    return std::unexpected(
        sim_failure(NOT_FOUND_CODE, sim_message("no group with groupId " + std::to_string(**id))));
  }
  std::erase_if(model.groups, [&](const SimGroup& g) { return g.id == **id; });
  // The environments stay, without a group.
  for (SimEnvironment& environment : model.environments) {
    // An environment without a group compares unequal to any id and is left alone. Without the
    // reset, the others would go on showing a groupId that no longer exists.
    if (environment.group_id == **id) environment.group_id.reset();
  }
  JsonObject data;
  data.set("groupId", number(**id));
  return success(JsonValue(std::move(data)));
}

// For endpoints the model does not cover: a success that shows what was asked.
JsonValue echo(const CommandSpec& command, const JsonValue& body) {
  JsonObject data;
  data.set("path", JsonValue(std::string(command.path)));
  // The body is handed back as parsed and the model is not touched.
  data.set("request", body);
  return success(JsonValue(std::move(data)));
}

}  // namespace

std::optional<std::uint64_t> id_after(std::uint64_t id) {
  // Adding 1 to the largest value would wrap to 0 and hand out ids already used; no value tells
  // the create handlers to refuse instead.
  if (id == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return id + 1;
}

SimModel seeded_sim_model() {
  SimModel model;
  model.groups = {{.id = 1, .name = "sim-group-a"}, {.id = 2, .name = "sim-group-b"}};
  model.environments = {
      {.code = 11895682, .name = "sim-env-1", .group_id = 1, .remark = "seeded"},
      {.code = 11895683, .name = "sim-env-2", .group_id = 1, .remark = "seeded"},
      {.code = 11895684, .name = "sim-env-3", .group_id = 2, .remark = "seeded"},
  };
  // Both counters must lie above the ids seeded here, or the first create would repeat one:
  // 11895684 + 1 and 2 + 1. The running list starts empty.
  model.next_code = 11895685;
  model.next_group_id = 3;
  return model;
}

std::expected<void, std::string> check_modelled_commands(const CommandCatalogue& catalogue) {
  std::string missing;
  // Goes through all the names before failing, so that one message lists each missing one, parted
  // by commas.
  for (const std::string_view name : SIM_MODELLED_COMMANDS) {
    if (find_command(catalogue, name) == nullptr) {
      missing += missing.empty() ? "" : ", ";
      missing += name;
    }
  }
  if (missing.empty()) return {};
  return std::unexpected("the catalogue has no subcommand " + missing);
}

// Carries no "data", unlike success. The code is taken as given, so callers must not pass 0, which
// success uses.
JsonValue sim_failure(std::int64_t code, std::string msg) {
  JsonObject reply;
  reply.set("code", JsonValue(code));
  reply.set("msg", JsonValue(std::move(msg)));
  return JsonValue(std::move(reply));
}

JsonValue mark_simulated(JsonValue reply) {
  // Only an object can take the mark; any other reply is returned unchanged.
  if (auto* object = std::get_if<JsonObject>(&reply.data)) {
    object->set("simulated", JsonValue(true));
  }
  return reply;
}

JsonValue answer_local_api(SimModel& model, const CommandSpec& command, const JsonValue& body) {
  // The names are compared as literal text. If the catalogue renamed a subcommand, its requests
  // would slip through to echo and look like a success without touching the model, so keep this
  // chain in step with the names check_modelled_commands looks for.
  const std::string_view name = command.name;
  if (name == "start-browser") return settle(start_browser(model, body));
  if (name == "stop-browser") return settle(stop_browser(model, body));
  if (name == "stop-all-browsers") return stop_all_browsers(model);
  if (name == "browser-status") return settle(browser_status(model, body));
  if (name == "env-list") return settle(env_list(model, body));
  if (name == "env-create") return settle(env_create(model, body));
  if (name == "env-del") return settle(env_del(model, body));
  if (name == "group-list") return group_list(model);
  if (name == "group-create") return settle(group_create(model, body));
  if (name == "group-del") return settle(group_del(model, body));
  return echo(command, body);
}

}  // namespace velquoran
