#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "sim/sim_model.h"

namespace velquoran {

// The Local API side of the simulator: one raw HTTP request in, one reply out.

struct HttpRequestHead {
  std::string method;
  std::string path;  // the target without scheme, authority and query
  std::optional<std::string> authorization;
  bool chunked = false;
  std::string body;  // as many bytes as content-length says, or what arrived
};

// Splits the raw bytes of one request; the error names what is malformed.
std::expected<HttpRequestHead, std::string> parse_http_request(std::string_view raw);

struct SimHttpSettings {
  std::string api_key;               // required in "authorization" when not empty
  std::optional<int> forced_status;  // every reply gets this HTTP status
};

struct SimHttpAnswer {
  int status = 200;
  std::string body;      // compact JSON, no line feed
  std::string log_line;  // one line for the console, no line feed
};

// Checks the method, the key, the path and the body, then lets the model answer.
SimHttpAnswer answer_http_request(SimModel& model, const CommandCatalogue& catalogue,
                                  const SimHttpSettings& settings, std::string_view raw);

}  // namespace velquoran
