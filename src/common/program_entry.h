#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "common/run_outcome.h"

namespace velquoran {

// What every program entry does with its arguments and with its run's outcome.

// The arguments after the program's name, or the message for the first that is not UTF-8.
std::expected<std::vector<std::string>, std::string> read_utf8_arguments(int argc, char** argv);

// The exit status after `run`: its own, or 2 once its message is on standard error. Exhausted
// memory or threads, and anything else thrown, end the run with a message like any other
// failure, not with an abort.
int exit_status_after(const std::function<RunOutcome()>& run);

}  // namespace velquoran
