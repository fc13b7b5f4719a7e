#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "json/json.h"
#include "sim/sim_options.h"

namespace velquoran {

// Fault rules: what the simulator does to the Local API requests they match instead of, or as
// well as, answering them from the model. They come from the command line (the fault options
// and --faults FILE) and from the admin API while it runs. Among the rules that match a
// request the latest added applies, as a whole.

struct SimRule {
  std::optional<std::string> path;     // none: every path (only the command-line options)
  JsonObject match;                    // members the request body must hold with equal values
  std::uint64_t after = 0;             // matching requests let through before it applies
  std::optional<std::uint64_t> times;  // how many it applies to; none: no end

  std::optional<SimInjectedFailure> fail;
  std::optional<int> http_status;
  std::optional<std::string> raw;
  bool drop = false;
  bool reset = false;
  bool stall = false;
  std::chrono::milliseconds latency{0};
  std::chrono::milliseconds jitter{0};  // the latency is drawn from latency ± jitter

  std::string given_with = "a fault rule";  // named in the messages the rule makes up
};

// A rule as the admin API and --faults take it: a JSON object with "path" (a catalogue path),
// optional "match", "after", "times", one action ("fail", "httpStatus", "raw", "drop",
// "reset", "stall"; "httpStatus" may join "fail" or "raw") and optional "latencyMs" with
// "jitterMs". The error names the field at fault.
std::expected<SimRule, std::string> read_sim_rule(const JsonValue& value,
                                                  const CommandCatalogue& catalogue);

// The rules --faults FILE holds: a JSON array of rules. The error names the rule's place.
std::expected<std::vector<SimRule>, std::string> read_sim_rules(std::string_view text,
                                                                const CommandCatalogue& catalogue);

// The rules that the fault options of the command line make (--fail, --http-status, --raw,
// --drop, --latency), in the order that lets each path's options apply together: one rule for
// every path, then one for each path that an option names, holding what applies to it.
// `raw_bodies` holds the --raw files' bytes by path.
std::vector<SimRule> rules_from_options(const SimOptions& options,
                                        const std::map<std::string, std::string>& raw_bodies);

struct SimActiveRule {
  std::string id;
  SimRule rule;
  bool from_command_line = false;
  std::uint64_t seen = 0;                   // matching requests so far
  std::optional<std::uint64_t> times_left;  // none: no end
};

// The rules in force, in the order they were added.
struct SimRuleBook {
  std::vector<SimActiveRule> rules;
  std::uint64_t last_id = 0;

  // Adds a rule; its id, never used before.
  std::string add(SimRule rule, bool from_command_line);

  // Counts the request against every rule it matches and returns the one that applies, which
  // expires once its times are spent. With `every_path_only`, only the rules without a path
  // count (for a request refused before its path is known to the catalogue). A rule with a
  // "match" matches only when `body` is an object holding each of its members.
  std::optional<SimRule> apply(std::string_view path, const JsonValue* body,
                               bool every_path_only = false);

  bool remove(std::string_view id);
  // Leaves the rules of the command line only.
  void remove_added();
  // {"faults": [...]}: each rule as read, with "id", the "times" left (null: no end), "seen"
  // and "source" ("command line" or "admin").
  JsonValue listing() const;
};

}  // namespace velquoran
