#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "json/json.h"

namespace velquoran {

// The simulator's in-memory stand-in for what the desktop client manages: environments,
// groups and which environments have a browser open. It lives as long as the simulator, on
// its one serving thread.

struct SimEnvironment {
  std::uint64_t code = 0;
  std::string name;
  std::optional<std::uint64_t> group_id;
  std::string remark;
};

struct SimGroup {
  std::uint64_t id = 0;
  std::string name;
};

struct SimModel {
  std::vector<SimEnvironment> environments;
  std::vector<SimGroup> groups;
  std::vector<std::uint64_t> running;  // environment codes with an open browser, in start order
  // The ids the next env-create and group-create hand out; none once the largest is taken,
  // since an id never wraps around to one that was handed out before.
  std::optional<std::uint64_t> next_code = 1;
  std::optional<std::uint64_t> next_group_id = 1;
};

// The id after `id`: none past the largest.
std::optional<std::uint64_t> id_after(std::uint64_t id);

// Three environments in two groups, nothing running. The first environment has the code the
// program's own help examples use, so they work against the simulator as printed.
SimModel seeded_sim_model();

// The subcommands whose endpoints change or report the model; every other catalogue
// endpoint answers a success object that echoes the request.
inline constexpr std::string_view SIM_MODELLED_COMMANDS[] = {
    "start-browser", "stop-browser", "stop-all-browsers", "browser-status", "env-list",
    "env-create",    "env-del",      "group-list",        "group-create",   "group-del",
};

// Fails with the names of the modelled subcommands that the catalogue does not hold, so
// that a renamed subcommand is noticed at start-up instead of silently echoing.
std::expected<void, std::string> check_modelled_commands(const CommandCatalogue& catalogue);

// The Local API reply object for a request to `command` with `body`: {"code": 0, "msg":
// "success", "data": ...} or {"code": <non-zero>, "msg": ...}. Applies the request to the
// model.
JsonValue answer_local_api(SimModel& model, const CommandSpec& command, const JsonValue& body);

// {"code": code, "msg": msg}.
JsonValue sim_failure(std::int64_t code, std::string msg);

// Marks a reply object as the simulator's: "simulated": true at its top level.
JsonValue mark_simulated(JsonValue reply);

}  // namespace velquoran
