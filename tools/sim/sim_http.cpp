/*
 * Turns one parsed HTTP request into the simulated Local API's answer and formats the records of
 * the request log. answer_http_request gathers the path, key, command and body, applies the rule
 * book once, and then settles on a refusal, an exchange without a reply, a rule's raw bytes or a
 * reply from reply_for, which may call the model. It neither waits nor closes a connection:
 * latency, jitter and the way the exchange ends go back in SimHttpAnswer for the caller to carry
 * out.
 */
#include "sim/sim_http.h"

#include <algorithm>
#include <ctime>

#include "common/unicode_text.h"

namespace velquoran {

namespace {

constexpr std::int64_t UNAUTHORIZED_CODE = 401;
constexpr std::size_t LOGGED_BODY_LIMIT = 200;

// The result points into the catalogue's own entries, so it holds only as long as they stay
// unchanged.
const CommandSpec* find_by_path(const CommandCatalogue& catalogue, std::string_view path) {
  const auto at = std::ranges::find(catalogue.entries, path, &CommandSpec::path);
  return at == catalogue.entries.end() ? nullptr : &*at;
}

// A body as the log shows it: the value of a JSON body, the text of any other.
JsonValue logged_body(const std::string& bytes) {
  if (is_valid_utf8(bytes)) {
    const std::string_view text = trim_white_space(bytes);
    if (!text.empty()) {
      if (auto value = parse_json(text)) return std::move(*value);
    }
  }
  // Reached by invalid UTF-8, by text that is not JSON and by a blank body. The bytes go in
  // untrimmed, so a blank body keeps its spaces.
  return JsonValue(decode_utf8_lossy(bytes));
}

std::string shortened(std::string text) {
  // The limit counts bytes, not characters, and the "..." comes on top of it.
  if (text.size() <= LOGGED_BODY_LIMIT) return text;
  // Cut on a character boundary so the log stays valid UTF-8.
  std::size_t cut = LOGGED_BODY_LIMIT;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // text[cut] is the first byte to go. If it continues a character, cut has moved back to where
  // that character starts: one that fills bytes 198 to 200 leaves cut at 198 and is dropped whole.
  text.resize(cut);
  return text + "...";
}

// The body as the model reads it: an empty one is an empty object. The error is the failure
// reply.
std::expected<JsonValue, JsonValue> request_body(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) {
    return std::unexpected(sim_failure(400, "[velquoran-sim] the request body is not UTF-8"));
  }
  const std::string_view text = trim_white_space(bytes);
  if (text.empty()) return JsonValue(JsonObject());
  auto body = parse_json(text);
  if (!body) {
    return std::unexpected(
        sim_failure(400, "[velquoran-sim] the request body is not JSON: " + body.error()));
  }
  return std::move(*body);
}

// What a rule that ends the exchange without a reply writes on the console.
const char* unanswered_word(SimExchangeEnd end) {
  // The default also takes in kReply, so call this only for an end that is not a reply.
  switch (end) {
    case SimExchangeEnd::kDrop:
      return "dropped";
    case SimExchangeEnd::kReset:
      return "reset";
    default:
      return "stalled";
  }
}

// When a rule sets several of these, drop wins over reset and reset over stall.
SimExchangeEnd exchange_end(const SimRule& rule) {
  if (rule.drop) return SimExchangeEnd::kDrop;
  if (rule.reset) return SimExchangeEnd::kReset;
  if (rule.stall) return SimExchangeEnd::kStall;
  return SimExchangeEnd::kReply;
}

// The reply to a request whose path the catalogue knows, with the rule that applies to it.
JsonValue reply_for(SimModel& model, const CommandSpec& command, const std::optional<SimRule>& rule,
                    const std::expected<JsonValue, JsonValue>& body, SimHttpAnswer& answer) {
  const std::optional<int> status = rule ? rule->http_status : std::nullopt;
  answer.status = status.value_or(200);
  // Comes before the body check, so a rule's failure is given even for an unreadable body. The
  // HTTP status stays 200 unless the rule sets one too.
  if (rule && rule->fail) return sim_failure(rule->fail->code, rule->fail->msg);
  if (!body) {
    // A status the rule gives wins over the 400, while the reply still tells what is wrong with
    // the body.
    if (!status) answer.status = 400;
    return body.error();
  }
  // A failing server does not carry the request out, and says so in the code too.
  if (status && (*status < 200 || *status > 299)) {
    // The model is not called, so an env-create answered with 500 creates nothing. A status such
    // as 204 passes this test, and the model then acts as usual under that status.
    return sim_failure(*status, "[velquoran-sim] HTTP status " + std::to_string(*status) +
                                    " given with " + rule->given_with);
  }
  return answer_local_api(model, command, *body);
}

}  // namespace

SimHttpAnswer answer_http_request(SimModel& model, SimRuleBook& rules,
                                  const CommandCatalogue& catalogue,
                                  const SimHttpSettings& settings, const HttpRequest& request) {
  SimHttpAnswer answer;
  const std::string path = request_target_path(request.target);
  std::string logged_request = request.method + " " + path;

  JsonValue reply;
  const std::string* authorization = request.header("authorization");
  // A missing header and a blank one both give an empty key; the pointer still tells them apart
  // for the message below.
  const std::string key(authorization ? trim_white_space(*authorization) : "");
  const CommandSpec* command = find_by_path(catalogue, path);
  // Worked out ahead because rules.apply needs it. The chain of replies below tests the same three
  // conditions again and must stay in step: a refused request that slipped past it would reach the
  // model with a null body.
  const bool refused = request.method != "POST" ||
                       (!settings.api_key.empty() && key != settings.api_key) || command == nullptr;
  const auto body =
      refused ? std::expected<JsonValue, JsonValue>(JsonValue()) : request_body(request.body);
  // Runs before any reply is chosen, so refused requests go through the rule book as well. A null
  // pointer tells it that the body could not be read.
  const std::optional<SimRule> rule = rules.apply(path, body ? &*body : nullptr, refused);
  if (rule) {
    answer.latency = rule->latency;
    answer.jitter = rule->jitter;
  }
  if (body && !refused) {
    logged_request += ' ';
    logged_request += shortened(to_compact_json(*body));
  }
  // The order decides which refusal is seen: a GET with a wrong key to an unknown path gets 405,
  // not 401 or 404.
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
  } else if (rule && exchange_end(*rule) != SimExchangeEnd::kReply) {
    // An exchange that ends this way never reaches the model, and it wins over the 400 for a bad
    // body. The code stays unset, as nothing is answered.
    answer.end = exchange_end(*rule);
    answer.log_line =
        logged_request + " -> " + unanswered_word(answer.end) + " (" + rule->given_with + ")";
    return answer;
  } else if (rule && rule->raw) {
    // Raw bytes skip mark_simulated and leave the code unset. The log line gives only their size,
    // since they could hold a line feed and the line must not.
    answer.status = rule->http_status.value_or(200);
    answer.body = *rule->raw;
    answer.raw = true;
    answer.log_line = logged_request + " -> " + std::to_string(answer.status) + " " +
                      std::to_string(answer.body.size()) + " bytes (" + rule->given_with + ")";
    return answer;
  } else {
    reply = reply_for(model, *command, rule, body, answer);
  }
  // reply_for has already used the rule's status for accepted requests; this does it for refused
  // ones. Only the HTTP status changes: a wrong key under a rule with 503 gives HTTP 503 with code
  // 401 in the body.
  if (refused && rule && rule->http_status) answer.status = *rule->http_status;
  reply = mark_simulated(std::move(reply));
  if (const JsonValue* code = reply.find_member("code")) answer.code = *code;
  answer.body = to_compact_json(reply);
  answer.log_line = logged_request + " -> " + std::to_string(answer.status) + " code " +
                    (answer.code ? to_compact_json(*answer.code) : "none");
  return answer;
}

std::optional<SimHttpAnswer> answer_unreadable_request(HttpRequestFailure failure) {
  const std::optional<int> status = status_for(failure);
  // No status means that no answer is owed, and the caller gets nothing to send.
  if (!status) return std::nullopt;
  const char* what = failure == HttpRequestFailure::kBodyTooLarge ? "the request body is too large"
                     : failure == HttpRequestFailure::kHeadTooLarge
                         ? "the request head is too large"
                         : "malformed HTTP request";
  SimHttpAnswer answer;
  answer.status = *status;
  const JsonValue reply =
      mark_simulated(sim_failure(*status, "[velquoran-sim] " + std::string(what)));
  // The pointer is not tested because sim_failure sets "code" on each reply it builds and
  // mark_simulated only adds to it.
  answer.code = *reply.find_member("code");
  answer.body = to_compact_json(reply);
  answer.log_line =
      "(unreadable request: " + std::string(what) + ") -> " + std::to_string(answer.status);
  return answer;
}

JsonValue sim_log_json(const SimLogRecord& record) {
  const auto since_epoch = record.time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // What is left after the whole seconds: 1500 ms since the epoch gives 1 second and 500 here.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  char stamp[96];  // room for any int the fields could hold, so nothing is ever cut
  // std::tm counts years from 1900 and months from 0, so a tm_year of 124 with a tm_mon of 0
  // prints as "2024-01".
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));

  // Method and path are bytes from the client and may not be UTF-8, so they are repaired before
  // they go into JSON. A missing one becomes null.
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? JsonValue(decode_utf8_lossy(*text)) : JsonValue();
  };
  JsonObject line;
  line.set("time", JsonValue(stamp));
  line.set("method", text_or_null(record.method));
  line.set("path", text_or_null(record.path));
  line.set("authorization", JsonValue(record.authorization));
  line.set("body", record.body ? logged_body(*record.body) : JsonValue());
  line.set("status",
           record.status ? JsonValue(static_cast<std::int64_t>(*record.status)) : JsonValue());
  line.set("code", record.code.value_or(JsonValue()));
  return JsonValue(std::move(line));
}

std::string sim_log_line(const SimLogRecord& record) {
  return to_compact_json(sim_log_json(record));
}

}  // namespace velquoran
