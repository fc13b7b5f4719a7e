#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "json/json.h"
#include "loopback/http_request.h"
#include "sim/sim_model.h"
#include "sim/sim_options.h"

namespace velquoran {

// The Local API side of the simulator: one request in, one answer out.

struct SimHttpSettings {
  std::string api_key;               // required in "authorization" when not empty
  std::optional<int> forced_status;  // every reply gets this HTTP status
  std::map<std::string, SimInjectedFailure, std::less<>> failures;
  std::map<std::string, std::string, std::less<>> raw_bodies;  // endpoint path -> reply bytes
  std::set<std::string, std::less<>> drops;
  std::chrono::milliseconds latency{0};
  std::map<std::string, std::chrono::milliseconds, std::less<>> path_latency;
};

struct SimHttpAnswer {
  int status = 200;
  std::string body;   // compact JSON without a line feed, or the --raw bytes
  bool raw = false;   // the body is a file's bytes, not a reply object of ours
  bool drop = false;  // close the connection without a reply
  std::chrono::milliseconds latency{0};
  std::optional<JsonValue> code;  // the "code" answered, for the log
  std::string log_line;           // one line for the console, no line feed
};

// Checks the method, the key and the path, applies what the options inject, checks the body,
// then lets the model answer under its lock.
SimHttpAnswer answer_http_request(SharedSimModel& model, const CommandCatalogue& catalogue,
                                  const SimHttpSettings& settings, const HttpRequest& request);

// The answer to a request that could not be read, when it is owed one (see status_for).
std::optional<SimHttpAnswer> answer_unreadable_request(HttpRequestFailure failure);

// One line of the --log file, without the line feed: a JSON object with the time stamp
// (UTC, milliseconds), method, path, whether an authorization header came (never its value),
// the body as sent (invalid UTF-8 replaced), the HTTP status and the "code" answered (null
// when the connection was dropped or the reply is not ours).
struct SimLogRecord {
  std::chrono::system_clock::time_point time;
  std::optional<std::string> method;
  std::optional<std::string> path;
  bool authorization = false;
  std::optional<std::string> body;
  std::optional<int> status;
  std::optional<JsonValue> code;
};
std::string sim_log_line(const SimLogRecord& record);

}  // namespace velquoran
