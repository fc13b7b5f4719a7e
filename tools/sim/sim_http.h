#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "json/json.h"
#include "loopback/http_request.h"
#include "sim/sim_model.h"
#include "sim/sim_options.h"
#include "sim/sim_rules.h"

namespace velquoran {

// The Local API side of the simulator: one request in, one answer out.

struct SimHttpSettings {
  std::string api_key;  // required in "authorization" when not empty
};

// How the exchange ends once any latency has passed.
enum class SimExchangeEnd {
  kReply,  // the answer's status and body
  kDrop,   // the connection closes without a reply
  kReset,  // the connection is reset
  kStall,  // no reply, until the client goes
};

struct SimHttpAnswer {
  int status = 200;
  std::string body;  // compact JSON without a line feed, or a rule's raw bytes
  bool raw = false;  // the body is bytes a rule gave, not a reply object of ours
  SimExchangeEnd end = SimExchangeEnd::kReply;
  std::chrono::milliseconds latency{0};
  std::chrono::milliseconds jitter{0};  // the wait is drawn from latency ± jitter
  std::optional<JsonValue> code;        // the "code" answered, for the log
  std::string log_line;                 // one line for the console, no line feed
};

// Checks the method, the key and the path, applies the fault rule that matches, checks the
// body, then lets the model answer.
SimHttpAnswer answer_http_request(SimModel& model, SimRuleBook& rules,
                                  const CommandCatalogue& catalogue,
                                  const SimHttpSettings& settings, const HttpRequest& request);

// The answer to a request that could not be read, when it is owed one (see status_for).
std::optional<SimHttpAnswer> answer_unreadable_request(HttpRequestFailure failure);

// A Local API request as the --log file and the admin API show it: a JSON object with the time
// stamp (UTC, milliseconds), method, path, whether an authorization header came (never its
// value), the body (its JSON value when it is JSON, else its text with invalid UTF-8
// replaced), the HTTP status and the "code" answered (null when no reply was sent or the
// reply is not ours).
struct SimLogRecord {
  std::chrono::system_clock::time_point time;
  std::optional<std::string> method;
  std::optional<std::string> path;
  bool authorization = false;
  std::optional<std::string> body;  // the bytes as sent
  std::optional<int> status;
  std::optional<JsonValue> code;
};
JsonValue sim_log_json(const SimLogRecord& record);
// sim_log_json in one line, without the line feed.
std::string sim_log_line(const SimLogRecord& record);

}  // namespace velquoran
