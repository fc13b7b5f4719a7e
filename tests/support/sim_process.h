#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velquoran {

// The built velquoran-sim, started for a test in a clean environment.

struct SimProcess {
  pid_t pid = -1;
  std::string log_path;  // its standard output and error
  std::uint16_t port = 0;
};

// Starts the simulator on a free port; it stops by itself after five minutes whatever happens to
// the test. Returns once its banner says both servers listen, or with its output when it
// exits first.
std::expected<SimProcess, std::string> start_sim(std::vector<std::string> extra_arguments);

// Sends `signal` and waits for the exit; the exit status, or -1 when it had to be killed.
int stop_sim(SimProcess& sim, int signal);

// The whole file, empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace velquoran
