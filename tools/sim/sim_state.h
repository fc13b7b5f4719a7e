#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"
#include "sim/sim_model.h"

namespace velquoran {

// The simulator's state file (--state, --save-state): the environments and groups as one
// JSON object,
//   {"environments": [{"containerCode": n, "containerName": "...", "groupId": n or null,
//                      "remark": "..."}, ...],
//    "groups": [{"groupId": n, "groupName": "..."}, ...]}
// Open browsers are not part of it: a restarted desktop client has none either.

// The model the text describes, nothing running; the error names the first thing wrong.
std::expected<SimModel, std::string> sim_model_from_state(std::string_view text);

// The state of `model` as that object.
JsonValue sim_state_json(const SimModel& model);

// The state text of `model` (pretty JSON and a line feed); sim_model_from_state reads it back.
std::string sim_state_text(const SimModel& model);

}  // namespace velquoran
