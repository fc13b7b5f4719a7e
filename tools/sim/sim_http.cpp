/*
 * Turns one parsed HTTP request into a simulated JSON reply plus a console log line.
 * answer_http_request runs a chain of checks and injected faults, and hands over to the model only
 * when none of them settles the reply; reply_for then parses the body and calls the model while
 * holding its mutex. Replies other than dropped and raw ones are marked as simulated before they
 * become text. answer_unreadable_request covers requests that never parsed, and sim_log_line
 * builds the JSON log record separately from the console line.
 */
#include "sim/sim_http.h"

#include <algorithm>
#include <ctime>

#include "common/unicode_text.h"

namespace velquoran {

namespace {

constexpr std::int64_t UNAUTHORIZED_CODE = 401;
// Counted in bytes, not characters, and without the "..." that shortened adds.
constexpr std::size_t LOGGED_BODY_LIMIT = 200;

const CommandSpec* find_by_path(const CommandCatalogue& catalogue, std::string_view path) {
  const auto at = std::ranges::find(catalogue.entries, path, &CommandSpec::path);
  return at == catalogue.entries.end() ? nullptr : &*at;
}

std::string shortened(std::string text) {
  if (text.size() <= LOGGED_BODY_LIMIT) return text;
  // Cut on a character boundary so the log stays valid UTF-8.
  std::size_t cut = LOGGED_BODY_LIMIT;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Suppose a three-byte character fills bytes 199 to 201: text[200] is a continuation byte, so
  // cut steps back to 199 and the whole character goes.
  text.resize(cut);
  return text + "...";
}

template <typename Value>
std::optional<Value> find_for_path(const std::map<std::string, Value, std::less<>>& table,
                                   std::string_view path) {
  // The maps compare with std::less<>, so find takes the string_view without building a
  // std::string.
  const auto at = table.find(path);
  return at == table.end() ? std::nullopt : std::optional<Value>(at->second);
}

// The reply to a request the model answers: what the method, key, body or the forced status
// say first.
JsonValue reply_for(SharedSimModel& model, const CommandSpec& command,
                    const SimHttpSettings& settings, const HttpRequest& request, int& status,
                    std::string& logged_request) {
  if (!is_valid_utf8(request.body)) {
    status = 400;
    return sim_failure(400, "[velquoran-sim] the request body is not UTF-8");
  }
  const std::string_view text = trim_white_space(request.body);
  // An empty or blank body counts as {}, so a command without parameters can be posted with no
  // body.
  auto body = text.empty() ? std::expected<JsonValue, std::string>(JsonValue(JsonObject()))
                           : parse_json(text);
  if (!body) {
    status = 400;
    return sim_failure(400, "[velquoran-sim] the request body is not JSON: " + body.error());
  }
  // Added only once the body has parsed, so a request refused above is logged with just its method
  // and path.
  logged_request += ' ';
  logged_request += shortened(to_compact_json(*body));
  // A failing server does not carry the request out, and says so in the code too.
  if (settings.forced_status && (*settings.forced_status < 200 || *settings.forced_status > 299)) {
    return sim_failure(*settings.forced_status, "[velquoran-sim] HTTP status " +
                                                    std::to_string(*settings.forced_status) +
                                                    " given with --http-status");
  }
  // answer_local_api takes no lock itself, so the mutex must be held for the whole call. Parsing
  // is already done, so the lock spans only the model's work.
  const std::lock_guard lock(model.mutex);
  return answer_local_api(model.model, command, *body);
}

}  // namespace

SimHttpAnswer answer_http_request(SharedSimModel& model, const CommandCatalogue& catalogue,
                                  const SimHttpSettings& settings, const HttpRequest& request) {
  SimHttpAnswer answer;
  const std::string path = request_target_path(request.target);
  std::string logged_request = request.method + " " + path;
  // Set before any check, so refusals and drops carry the delay too. A value for the path wins
  // over the general one.
  answer.latency = find_for_path(settings.path_latency, path).value_or(settings.latency);

  JsonValue reply;
  const std::string* authorization = request.header("authorization");
  const std::string key(authorization ? trim_white_space(*authorization) : "");
  const CommandSpec* command = find_by_path(catalogue, path);
  if (request.method != "POST") {
    answer.status = 405;
    reply = sim_failure(405, "[velquoran-sim] the Local API takes POST requests only");
  } else if (!settings.api_key.empty() && key != settings.api_key) {
    answer.status = 401;
    reply = sim_failure(UNAUTHORIZED_CODE,
                        authorization ? "[velquoran-sim] wrong API key in the authorization header"
                                      : "[velquoran-sim] this simulator requires an API key in the "
                                        "authorization header (--local-api-key)");
  } else if (command == nullptr) {
    answer.status = 404;
    reply = sim_failure(404, "[velquoran-sim] no velquoran-cli subcommand posts to " + path);
  } else if (settings.drops.contains(path)) {
    // The status keeps its default of 200 although no reply goes out, so a caller has to look at
    // drop first.
    answer.drop = true;
    answer.log_line = logged_request + " -> dropped (--drop)";
    return answer;
  } else if (const auto raw = settings.raw_bodies.find(path); raw != settings.raw_bodies.end()) {
    // The bytes go out as given: they get no "simulated" mark, and code stays empty because they
    // need not be JSON.
    answer.status = settings.forced_status.value_or(200);
    answer.body = raw->second;
    answer.raw = true;
    answer.log_line = logged_request + " -> " + std::to_string(answer.status) + " " +
                      std::to_string(answer.body.size()) + " bytes (--raw)";
    return answer;
  } else if (const auto failure = find_for_path(settings.failures, path)) {
    // The body is not parsed and the model stays unchanged. The failure shows in "code", while the
    // HTTP status stays 200 unless one is forced.
    reply = sim_failure(failure->code, failure->msg);
  } else {
    reply = reply_for(model, *command, settings, request, answer.status, logged_request);
  }
  // This overrides refusals as well: with 503 forced, an unknown path gives HTTP 503 while the
  // "code" in the body is still 404.
  if (settings.forced_status) answer.status = *settings.forced_status;
  reply = mark_simulated(std::move(reply));
  if (const JsonValue* code = reply.find_member("code")) answer.code = *code;
  answer.body = to_compact_json(reply);
  answer.log_line = logged_request + " -> " + std::to_string(answer.status) + " code " +
                    (answer.code ? to_compact_json(*answer.code) : "none");
  return answer;
}

std::optional<SimHttpAnswer> answer_unreadable_request(HttpRequestFailure failure) {
  const std::optional<int> status = status_for(failure);
  if (!status) return std::nullopt;
  const char* what = failure == HttpRequestFailure::kBodyTooLarge ? "the request body is too large"
                     : failure == HttpRequestFailure::kHeadTooLarge
                         ? "the request head is too large"
                         : "malformed HTTP request";
  SimHttpAnswer answer;
  answer.status = *status;
  const JsonValue reply =
      mark_simulated(sim_failure(*status, "[velquoran-sim] " + std::string(what)));
  // sim_failure puts a "code" in its reply and mark_simulated only adds a member, so the pointer
  // is not null here.
  answer.code = *reply.find_member("code");
  answer.body = to_compact_json(reply);
  answer.log_line =
      "(unreadable request: " + std::string(what) + ") -> " + std::to_string(answer.status);
  return answer;
}

std::string sim_log_line(const SimLogRecord& record) {
  const auto since_epoch = record.time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Taking off the whole seconds leaves the remainder: 5.042 s after the epoch gives 5 seconds and
  // 42 milliseconds.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  char stamp[96];  // room for any int the fields could hold, so nothing is ever cut
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));

  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? JsonValue(decode_utf8_lossy(*text)) : JsonValue();
  };
  JsonObject line;
  line.set("time", JsonValue(stamp));
  line.set("method", text_or_null(record.method));
  line.set("path", text_or_null(record.path));
  line.set("authorization", JsonValue(record.authorization));
  line.set("body", text_or_null(record.body));
  line.set("status",
           record.status ? JsonValue(static_cast<std::int64_t>(*record.status)) : JsonValue());
  line.set("code", record.code.value_or(JsonValue()));
  return to_compact_json(JsonValue(std::move(line)));
}

}  // namespace velquoran
