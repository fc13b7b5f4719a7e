/*
 * Answers the HTTP requests under "/__sim/" that inspect and steer a running simulator.
 * answer_admin_request picks a handler by path, then by method; the handlers read or change the
 * one SimRuntime passed in and answer with a status and compact JSON. keep_request fills the log
 * that the "requests" handler lists, and is_admin_path tells these requests from Local API ones.
 * No lock is taken here, so calls that share a SimRuntime must not overlap.
 */
#include "sim/sim_admin.h"

#include "common/ascii.h"
#include "common/unicode_text.h"
#include "json/json.h"
#include "sim/sim_state.h"

namespace velquoran {

namespace {

constexpr std::string_view ADMIN_PREFIX = "/__sim/";
constexpr std::string_view FAULTS = "/__sim/faults";
constexpr std::string_view REQUESTS = "/__sim/requests";

SimAdminAnswer json_answer(int status, const JsonValue& value) {
  return {.status = status, .body = to_compact_json(value)};
}

SimAdminAnswer refusal(int status, std::string message) {
  JsonObject object;
  object.set("error", JsonValue("[velquoran-sim] " + std::move(message)));
  return json_answer(status, JsonValue(std::move(object)));
}

JsonValue one_member(std::string key, JsonValue value) {
  JsonObject object;
  object.set(std::move(key), std::move(value));
  return JsonValue(std::move(object));
}

// A query value with its %XX escapes and "+" decoded.
std::string decoded_query_value(std::string_view text) {
  std::string value;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      value += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      // Two hex digits make one byte: "%2F" gives 2 * 16 + 15 = 47, a slash.
      value += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      // Steps over the two digits; the loop's own ++i steps over the "%".
      i += 2;
    } else {
      // An escape that is cut short or has no hex digits, such as "%2" or "%zz", stays as it was
      // sent.
      value += text[i];
    }
  }
  return value;
}

// The value of `name` in the target's query, if it is there.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  // A fragment is not part of the query. Without "#", find gives npos and substr keeps the whole
  // text.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t equals = pair.find('=');
    // Names are decoded before the comparison, so "p%61th=x" is found as "path". The first pair
    // that matches wins.
    if (decoded_query_value(pair.substr(0, equals)) == name) {
      // A name without "=" counts as present with an empty value, which differs from the nullopt
      // of a missing name: "?path" filters on the empty path, no query lists everything.
      return equals == std::string_view::npos ? "" : decoded_query_value(pair.substr(equals + 1));
    }
  }
  return std::nullopt;
}

SimAdminAnswer add_rule(SimRuntime& runtime, const CommandCatalogue& catalogue,
                        const HttpRequest& request) {
  if (!is_valid_utf8(request.body)) return refusal(400, "the rule is not UTF-8 text");
  const auto value = parse_json(trim_white_space(request.body));
  if (!value) return refusal(400, "the rule is not JSON: " + value.error());
  auto rule = read_sim_rule(*value, catalogue);
  if (!rule) return refusal(400, rule.error());
  return json_answer(200, one_member("id", JsonValue(runtime.rules.add(std::move(*rule), false))));
}

SimAdminAnswer requests(const SimRuntime& runtime, std::string_view target) {
  const std::optional<std::string> path = query_value(target, "path");
  JsonArray list;
  for (const SimLogRecord& record : runtime.requests) {
    // A record without a path equals no text, so it is listed only when no filter is given.
    if (!path || record.path == *path) list.push_back(sim_log_json(record));
  }
  return json_answer(200, one_member("requests", JsonValue(std::move(list))));
}

SimAdminAnswer state(const SimRuntime& runtime) {
  JsonValue state = sim_state_json(runtime.model);
  JsonArray running;
  for (const std::uint64_t code : runtime.model.running) running.push_back(JsonValue(code));
  // std::get throws unless sim_state_json returned an object, so it must keep doing that.
  std::get<JsonObject>(state.data).set("running", JsonValue(std::move(running)));
  return json_answer(200, state);
}

SimAdminAnswer reset(SimRuntime& runtime) {
  // Copies rather than moves, so that the starting values survive for the next reset.
  runtime.model = runtime.initial_model;
  // Only the list of rules is put back; whatever else the book holds keeps its present value.
  runtime.rules.rules = runtime.initial_rules.rules;
  runtime.requests.clear();
  return json_answer(200, one_member("reset", JsonValue(true)));
}

}  // namespace

void keep_request(SimRuntime& runtime, SimLogRecord record) {
  // Makes room before adding, so the log never grows past the limit: with 50000 kept, the next one
  // pushes out the oldest.
  if (runtime.requests.size() >= SIM_KEPT_REQUESTS) runtime.requests.pop_front();
  runtime.requests.push_back(std::move(record));
}

bool is_admin_path(std::string_view path) {
  // The first 6 characters are the prefix without its last slash, so "/__sim" matches too but
  // "/__simx" does not. The 6 must follow any change of the prefix.
  return path.starts_with(ADMIN_PREFIX) || path == ADMIN_PREFIX.substr(0, 6);
}

SimAdminAnswer answer_admin_request(SimRuntime& runtime, const CommandCatalogue& catalogue,
                                    const HttpRequest& request) {
  const std::string path = request_target_path(request.target);
  const std::string_view method = request.method;
  if (path == "/__sim/health" && method == "GET") {
    JsonObject health;
    health.set("ready", JsonValue(true));
    health.set("port", JsonValue(std::uint64_t{runtime.port}));
    return json_answer(200, JsonValue(std::move(health)));
  }
  // A branch returns only for the methods it takes. Falling out of the chain therefore means a
  // known path with a wrong method, which ends in the 405 below.
  if (path == FAULTS) {
    if (method == "POST") return add_rule(runtime, catalogue, request);
    if (method == "GET") return json_answer(200, runtime.rules.listing());
    if (method == "DELETE") {
      runtime.rules.remove_added();
      return json_answer(200, runtime.rules.listing());
    }
  } else if (path.starts_with(std::string(FAULTS) + "/")) {
    if (method == "DELETE") {
      // The id is all that follows the slash, so "/__sim/faults/" asks for the empty id.
      const std::string id = path.substr(FAULTS.size() + 1);
      if (!runtime.rules.remove(id)) return refusal(404, "no fault rule has the id " + id);
      return json_answer(200, one_member("deleted", JsonValue(id)));
    }
  } else if (path == REQUESTS) {
    if (method == "GET") return requests(runtime, request.target);
    if (method == "DELETE") {
      runtime.requests.clear();
      return json_answer(200, one_member("requests", JsonValue(JsonArray())));
    }
  } else if (path == "/__sim/state") {
    if (method == "GET") return state(runtime);
  } else if (path == "/__sim/reset") {
    if (method == "POST") return reset(runtime);
  } else if (path != "/__sim/health") {
    // The health path is left out here so that a method other than GET on it gets 405, not 404.
    return refusal(404, "the admin API has no " + path);
  }
  return refusal(405, "the admin API does not take " + std::string(method) + " on " + path);
}

}  // namespace velquoran
