/*
 * Builds fault rules and decides which one a request gets. Rules come from JSON through
 * read_sim_rule, which checks the fields and leaves the actions to read_actions, or from the
 * command line through rules_from_options. SimRuleBook keeps them in the order they were added,
 * and apply counts the request against the rules that match it and returns a copy of the last one
 * that is due. Order therefore is priority, and because only one rule is returned, it has to carry
 * everything meant for that request.
 */
#include "sim/sim_rules.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "common/unicode_text.h"

namespace velquoran {

namespace {

// The messages for "latencyMs" and "jitterMs" spell this limit out. The command-line parser has
// its own constant of the same value.
constexpr std::uint64_t MAX_LATENCY_MS = 600000;
// The message of a "fail" object that gives no "msg".
constexpr std::string_view RULE_FAILURE_MSG = "[velquoran-sim] failure injected by a fault rule";

// read_sim_rule refuses a member that is not listed here, so a new field must be added to this
// list as well as to the code that reads it.
constexpr std::string_view RULE_FIELDS[] = {"path",  "match",      "after",     "times",
                                            "fail",  "httpStatus", "raw",       "drop",
                                            "reset", "stall",      "latencyMs", "jitterMs"};

// Puts the quoted field name before the complaint: "times" with "must be a positive whole number"
// reads as one sentence.
std::unexpected<std::string> wrong(std::string_view field, std::string_view what) {
  std::string text = "\"";
  text += field;
  text += "\" ";
  text += what;
  return std::unexpected(std::move(text));
}

// Accepts only a value held as the unsigned alternative; anything else, a signed number included,
// gives nothing.
std::optional<std::uint64_t> whole(const JsonValue& value) {
  if (const auto* n = std::get_if<std::uint64_t>(&value.data)) return *n;
  return std::nullopt;
}

std::optional<std::int64_t> signed_whole(const JsonValue& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value.data)) return *n;
  // A code may also be held as unsigned. One above the largest int64 is refused, since the cast
  // would turn it negative.
  if (const auto n = whole(value); n && *n <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(*n);
  }
  return std::nullopt;
}

std::expected<SimInjectedFailure, std::string> read_failure(const JsonValue& value) {
  const JsonObject* object = value.as_object();
  if (object == nullptr) return wrong("fail", "must be an object: {\"code\": C, \"msg\": M}");
  SimInjectedFailure failure{.code = 0, .msg = std::string(RULE_FAILURE_MSG)};
  for (const JsonMember& member : object->members) {
    if (member.key != "code" && member.key != "msg") {
      return wrong("fail", "has an unknown member \"" + member.key + "\"");
    }
  }
  const JsonValue* code = object->find("code");
  // A missing code and one that is not a whole number both end up as nullopt and share the message
  // below.
  const auto n = code ? signed_whole(*code) : std::nullopt;
  if (!n) return wrong("fail", "needs a whole-number \"code\"");
  failure.code = *n;
  if (const JsonValue* msg = object->find("msg")) {
    if (msg->as_string() == nullptr) return wrong("fail", "has a \"msg\" that is not a string");
    failure.msg = *msg->as_string();
  }
  return failure;
}

std::expected<std::uint64_t, std::string> read_whole(const JsonObject& rule, std::string_view field,
                                                     std::uint64_t low, std::uint64_t high,
                                                     std::string_view wanted) {
  // Dereferences the result of find, so the caller must first make sure that the field is present.
  const auto n = whole(*rule.find(field));
  if (!n || *n < low || *n > high) return wrong(field, "must be " + std::string(wanted));
  return *n;
}

// An absent field is false, but a written false is an error: a rule leaves the field out instead.
std::expected<bool, std::string> read_true(const JsonObject& rule, std::string_view field) {
  const JsonValue* value = rule.find(field);
  if (value == nullptr) return false;
  if (*value != JsonValue(true)) return wrong(field, "must be true");
  return true;
}

// Stores the action fields one by one and then judges the combination. A failure can leave `rule`
// partly filled; read_sim_rule drops it in that case.
std::expected<void, std::string> read_actions(const JsonObject& object, SimRule& rule) {
  if (const JsonValue* fail = object.find("fail")) {
    auto failure = read_failure(*fail);
    if (!failure) return std::unexpected(failure.error());
    rule.fail = std::move(*failure);
  }
  if (object.find("httpStatus") != nullptr) {
    auto status = read_whole(object, "httpStatus", 200, 599, "an HTTP status (200-599)");
    if (!status) return std::unexpected(status.error());
    rule.http_status = static_cast<int>(*status);
  }
  if (const JsonValue* raw = object.find("raw")) {
    if (raw->as_string() == nullptr) return wrong("raw", "must be a string");
    rule.raw = *raw->as_string();
  }
  for (auto [field, flag] : {std::pair{"drop", &rule.drop}, std::pair{"reset", &rule.reset},
                             std::pair{"stall", &rule.stall}}) {
    auto value = read_true(object, field);
    if (!value) return std::unexpected(value.error());
    *flag = *value;
  }
  if (object.find("latencyMs") != nullptr) {
    auto ms = read_whole(object, "latencyMs", 0, MAX_LATENCY_MS, "0-600000 milliseconds");
    if (!ms) return std::unexpected(ms.error());
    rule.latency = std::chrono::milliseconds(*ms);
  }
  if (object.find("jitterMs") != nullptr) {
    // Asks whether "latencyMs" is present, not how large it is, so a latency of 0 with a jitter is
    // accepted.
    if (object.find("latencyMs") == nullptr) return wrong("jitterMs", "needs \"latencyMs\"");
    auto ms = read_whole(object, "jitterMs", 0, MAX_LATENCY_MS, "0-600000 milliseconds");
    if (!ms) return std::unexpected(ms.error());
    rule.jitter = std::chrono::milliseconds(*ms);
  }

  // One way to end the exchange; a status may go with a body of the rule's own.
  std::vector<std::string_view> ends;
  if (rule.fail) ends.push_back("fail");
  if (rule.raw) ends.push_back("raw");
  if (rule.drop) ends.push_back("drop");
  if (rule.reset) ends.push_back("reset");
  if (rule.stall) ends.push_back("stall");
  // A status counts as an end of its own only when it stands alone or meets an end that sends no
  // body. With "fail" or "raw" it stays out of the list: 503 with "fail" leaves one entry and
  // passes, while 503 with "drop" gives "httpStatus", "drop" and is refused below. The empty test
  // must come before front().
  if (rule.http_status && (ends.empty() || ends.front() == "drop" || ends.front() == "reset" ||
                           ends.front() == "stall")) {
    ends.insert(ends.begin(), "httpStatus");
  }
  if (ends.size() > 1) {
    return wrong(ends[1], "cannot go with \"" + std::string(ends[0]) +
                              "\": a rule has one action (\"httpStatus\" may join \"fail\" or "
                              "\"raw\")");
  }
  // Looks for the field rather than its value, so a rule with only "latencyMs": 0 is valid.
  if (ends.empty() && object.find("latencyMs") == nullptr) {
    return std::unexpected(
        "a rule needs an action: \"fail\", \"httpStatus\", \"raw\", \"drop\", \"reset\", "
        "\"stall\" or \"latencyMs\"");
  }
  return {};
}

// An empty match holds for every request, even one without a body. Otherwise the body must be an
// object that has each member of `match` with an equal value; its other members do not matter, so
// {"a": 5} matches {"a": 5, "b": 1}.
bool body_holds(const JsonValue* body, const JsonObject& match) {
  if (match.members.empty()) return true;
  if (body == nullptr || !body->is_object()) return false;
  return std::ranges::all_of(match.members, [body](const JsonMember& member) {
    const JsonValue* value = body->find_member(member.key);
    return value != nullptr && *value == member.value;
  });
}

JsonValue rule_json(const SimRule& rule) {
  JsonObject object;
  // A rule for every path is shown with a null path.
  object.set("path", rule.path ? JsonValue(*rule.path) : JsonValue());
  if (!rule.match.members.empty()) object.set("match", JsonValue(rule.match));
  object.set("after", JsonValue(rule.after));
  if (rule.fail) {
    JsonObject fail;
    fail.set("code", JsonValue(rule.fail->code));
    fail.set("msg", JsonValue(rule.fail->msg));
    object.set("fail", JsonValue(std::move(fail)));
  }
  if (rule.http_status) {
    object.set("httpStatus", JsonValue(static_cast<std::uint64_t>(*rule.http_status)));
  }
  // Bytes taken from a --raw file need not be UTF-8, so the listing shows a decoded copy; the rule
  // keeps its own bytes.
  if (rule.raw) object.set("raw", JsonValue(decode_utf8_lossy(*rule.raw)));
  if (rule.drop) object.set("drop", JsonValue(true));
  if (rule.reset) object.set("reset", JsonValue(true));
  if (rule.stall) object.set("stall", JsonValue(true));
  // Either delay brings out both members, so a jitter is listed with its latency even when that is
  // 0.
  if (rule.latency.count() > 0 || rule.jitter.count() > 0) {
    object.set("latencyMs", JsonValue(static_cast<std::uint64_t>(rule.latency.count())));
    object.set("jitterMs", JsonValue(static_cast<std::uint64_t>(rule.jitter.count())));
  }
  return JsonValue(std::move(object));
}

}  // namespace

std::expected<SimRule, std::string> read_sim_rule(const JsonValue& value,
                                                  const CommandCatalogue& catalogue) {
  const JsonObject* object = value.as_object();
  if (object == nullptr) return std::unexpected("a rule is a JSON object");
  // Reports a misspelt field such as "time" instead of letting the rule run without it.
  for (const JsonMember& member : object->members) {
    if (std::ranges::find(RULE_FIELDS, member.key) == std::end(RULE_FIELDS)) {
      return wrong(member.key, "is not a field of a rule");
    }
  }
  SimRule rule;
  const JsonValue* path = object->find("path");
  if (path == nullptr) return wrong("path", "is required: the endpoint's path");
  // The type test comes first because the search dereferences the string. The path must equal a
  // catalogue entry exactly, and a rule read from JSON always has one; rules without a path come
  // only from rules_from_options.
  if (path->as_string() == nullptr ||
      std::ranges::find(catalogue.entries, *path->as_string(), &CommandSpec::path) ==
          catalogue.entries.end()) {
    return wrong("path",
                 "must be the path of a velquoran-cli subcommand, such as "
                 "\"/api/v1/browser/start\"");
  }
  rule.path = *path->as_string();
  if (const JsonValue* match = object->find("match")) {
    if (match->as_object() == nullptr) return wrong("match", "must be an object");
    rule.match = *match->as_object();
  }
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  if (object->find("after") != nullptr) {
    auto after = read_whole(*object, "after", 0, most, "a non-negative whole number");
    if (!after) return std::unexpected(after.error());
    rule.after = *after;
  }
  if (object->find("times") != nullptr) {
    // Starts at 1, as a rule with no uses left could never be chosen.
    auto times = read_whole(*object, "times", 1, most, "a positive whole number");
    if (!times) return std::unexpected(times.error());
    rule.times = *times;
  }
  if (auto actions = read_actions(*object, rule); !actions) {
    return std::unexpected(actions.error());
  }
  return rule;
}

// All or nothing: one bad rule fails the whole list, and the error counts from 1, so the second
// element is "rule 2". An empty array is valid and gives no rules.
std::expected<std::vector<SimRule>, std::string> read_sim_rules(std::string_view text,
                                                                const CommandCatalogue& catalogue) {
  if (!is_valid_utf8(text)) return std::unexpected("not UTF-8 text");
  const auto parsed = parse_json(trim_white_space(text));
  if (!parsed) return std::unexpected("not JSON: " + parsed.error());
  const auto* list = std::get_if<JsonArray>(&parsed->data);
  if (list == nullptr) return std::unexpected("not a JSON array of rules");
  std::vector<SimRule> rules;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto rule = read_sim_rule((*list)[i], catalogue);
    if (!rule) return std::unexpected("rule " + std::to_string(i + 1) + ": " + rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// The rule for every path comes first so that, added in this order, a path's own rule wins over
// it. As apply returns just one rule, each path's rule starts as a copy of the general one. With
// --latency 100, --latency /a=250 and --fail /a=5, the first rule waits 100 ms and the rule for /a
// waits 250 ms and fails with code 5.
std::vector<SimRule> rules_from_options(const SimOptions& options,
                                        const std::map<std::string, std::string>& raw_bodies) {
  SimRule every_path{.http_status = options.http_status,
                     .latency = options.latency,
                     .given_with = "--http-status"};
  std::vector<SimRule> rules;
  // Without a status or a latency the general rule would do nothing, so it is left out.
  if (options.http_status || options.latency.count() > 0) rules.push_back(every_path);
  std::vector<std::string> paths = paths_named_in(options);
  // unique removes only neighbouring repeats, hence the sort; a path named by several options gets
  // one rule.
  std::ranges::sort(paths);
  const auto [end, last] = std::ranges::unique(paths);
  paths.erase(end, last);
  for (const std::string& path : paths) {
    SimRule rule = every_path;
    rule.path = path;
    if (const auto latency = options.path_latency.find(path);
        latency != options.path_latency.end()) {
      // Replaces the general latency rather than adding to it, so /a=0 removes the wait for that
      // path.
      rule.latency = latency->second;
    }
    // When options name the same path, drop wins over raw and raw over fail. The bodies are looked
    // up in `raw_bodies`, so a path that is not in that map goes on to the --fail test.
    if (options.drops.contains(path)) {
      rule.drop = true;
    } else if (const auto raw = raw_bodies.find(path); raw != raw_bodies.end()) {
      rule.raw = raw->second;
    } else if (const auto failure = options.failures.find(path);
               failure != options.failures.end()) {
      rule.fail = failure->second;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::string SimRuleBook::add(SimRule rule, bool from_command_line) {
  // Ids only count up, so an id is not given out again after its rule is removed.
  std::string id = std::to_string(++last_id);
  // Copied out before `rule` is moved from in the initializer below.
  const std::optional<std::uint64_t> times = rule.times;
  rules.push_back({.id = id,
                   .rule = std::move(rule),
                   .from_command_line = from_command_line,
                   .seen = 0,
                   .times_left = times});
  return id;
}

// Runs through the whole book without stopping, because every matching rule counts the request,
// chosen or not. With "after" 2 and "times" 1, the first two matches only raise `seen`; the third
// makes it 3, so the rule is chosen, unless a later one is due too, and is then used up.
std::optional<SimRule> SimRuleBook::apply(std::string_view path, const JsonValue* body,
                                          bool every_path_only) {
  SimActiveRule* chosen = nullptr;
  for (SimActiveRule& active : rules) {
    const SimRule& rule = active.rule;
    // A rule without a path is never skipped here; every_path_only leaves out all the others.
    if (rule.path ? (every_path_only || *rule.path != path) : false) continue;
    if (!body_holds(body, rule.match)) continue;
    ++active.seen;
    // No limit counts as one use left. Overwriting `chosen` is what lets the last due rule win.
    if (active.seen > rule.after && active.times_left.value_or(1) > 0) chosen = &active;
  }
  if (chosen == nullptr) return std::nullopt;
  // Copied before the erase below, which may destroy the entry that `chosen` points to.
  SimRule rule = chosen->rule;
  // Only the chosen rule spends a use; a due rule that lost to a later one keeps its count.
  if (chosen->times_left && --*chosen->times_left == 0) {
    std::erase_if(rules, [chosen](const SimActiveRule& active) { return &active == chosen; });
  }
  return rule;
}

// False when no rule has the id, which is also the case once a rule has used up its "times".
bool SimRuleBook::remove(std::string_view id) {
  return std::erase_if(rules, [id](const SimActiveRule& active) { return active.id == id; }) > 0;
}

// Rules from the command line stay, with their counts as they are.
void SimRuleBook::remove_added() {
  std::erase_if(rules, [](const SimActiveRule& active) { return !active.from_command_line; });
}

JsonValue SimRuleBook::listing() const {
  JsonArray list;
  for (const SimActiveRule& active : rules) {
    JsonValue entry = rule_json(active.rule);
    // rule_json returns an object in every case, so this get cannot throw.
    auto& object = std::get<JsonObject>(entry.data);
    object.set("id", JsonValue(active.id));
    // The uses still left, not the number the rule began with; null means no limit.
    object.set("times", active.times_left ? JsonValue(*active.times_left) : JsonValue());
    object.set("seen", JsonValue(active.seen));
    object.set("source", JsonValue(active.from_command_line ? "command line" : "admin"));
    list.push_back(std::move(entry));
  }
  JsonObject object;
  object.set("faults", JsonValue(std::move(list)));
  return JsonValue(std::move(object));
}

}  // namespace velquoran
