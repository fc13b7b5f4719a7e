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
  SimModel model;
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

struct SimAdminEndpoint {
  std::string_view request;  // "GET /__sim/health"
  std::string_view description;
};

// What the admin API answers, for the manual page.
inline constexpr SimAdminEndpoint SIM_ADMIN_ENDPOINTS[] = {
    {"GET /__sim/health", "{\"ready\": true, \"port\": N} once both servers listen"},
    {"POST /__sim/faults",
     "adds the rule in the body and answers {\"id\": \"...\"}; a malformed rule gets HTTP 400 "
     "with a message naming the field"},
    {"GET /__sim/faults",
     "the rules in force, each with its id, the times left (null: no end), the requests it has "
     "seen and its source (command line or admin)"},
    {"DELETE /__sim/faults", "removes the rules added through the admin API"},
    {"DELETE /__sim/faults/ID", "removes that rule; 404 when there is none"},
    {"GET /__sim/requests[?path=P]",
     "the Local API requests received (the latest 50000), oldest first, each as its --log "
     "record; with path, those to P only"},
    {"DELETE /__sim/requests", "forgets them"},
    {"GET /__sim/state", "the environments, groups and running environments"},
    {"POST /__sim/reset",
     "the model as it started, the added rules and the requests gone, the command line's rules "
     "as they were at the start"},
};

// Answers one request to the admin API (SIM_ADMIN_ENDPOINTS).
SimAdminAnswer answer_admin_request(SimRuntime& runtime, const CommandCatalogue& catalogue,
                                    const HttpRequest& request);

}  // namespace velquoran
