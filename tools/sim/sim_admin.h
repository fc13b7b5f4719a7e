#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "loopback/http_request.h"
#include "sim/sim_http.h"
#include "sim/sim_model.h"
#include "sim/sim_rules.h"

namespace velquoran {

// What the requests change while the simulator runs, and what it started with so that the
// admin API can put it back.
struct SimRuntime {
  SharedSimModel model;
  SimModel initial_model;
  SimRuleBook rules;
  SimRuleBook initial_rules;  // the command line's rules, none of them used yet
  std::deque<SimLogRecord> requests;
  std::uint16_t port = 0;
};

// How many Local API requests the admin API keeps; the oldest go first.
inline constexpr std::size_t SIM_KEPT_REQUESTS = 50000;

// Keeps `record` for GET /__sim/requests.
void keep_request(SimRuntime& runtime, SimLogRecord record);

// Whether a request's path is the admin API's: no Local API path begins with "/__sim/".
bool is_admin_path(std::string_view path);

struct SimAdminAnswer {
  int status = 200;
  std::string body;  // compact JSON
};

// Answers one request to the admin API:
//   GET /__sim/health             {"ready": true, "port": N}
//   POST /__sim/faults            a rule -> {"id": "..."}; 400 naming the field at fault
//   GET /__sim/faults             the rules in force
//   DELETE /__sim/faults          removes the rules added since the start
//   DELETE /__sim/faults/ID       removes that rule; 404 when there is none
//   GET /__sim/requests[?path=P]  the Local API requests kept, oldest first
//   DELETE /__sim/requests        forgets them
//   GET /__sim/state              environments, groups and open browsers
//   POST /__sim/reset             the model, rules and requests as they were at the start
SimAdminAnswer answer_admin_request(SimRuntime& runtime, const CommandCatalogue& catalogue,
                                    const HttpRequest& request);

}  // namespace velquoran
