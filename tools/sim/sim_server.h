#pragma once

#include <mutex>
#include <optional>

#include "catalogue/catalogue.h"
#include "loopback/loopback_socket.h"
#include "sim/sim_http.h"
#include "sim/sim_ipc.h"
#include "sim/sim_model.h"
#include "sim/sim_options.h"

namespace velquoran {

// One connection of each of the simulator's two servers, as the loopback accept loop hands it
// over. Both are called on many threads at once.

// Where the requests are reported: a line per request on standard output unless quiet, and a
// JSON line per request in the --log file when one is open. Lines never interleave.
struct SimRequestReport {
  bool console = true;
  int log_fd = -1;
  std::mutex mutex;
};

struct SimHttpService {
  SharedSimModel& model;
  const CommandCatalogue& catalogue;
  const SimHttpSettings& settings;
  SimRequestReport& report;
};

// Reads one request within the size and time limits, answers it (or the failure to read it)
// after its latency, and returns; the caller closes the connection.
void serve_sim_http_connection(const SimHttpService& service, int fd, const StopSignal& stop);

struct SimIpcService {
  SimIpcMode mode = SimIpcMode::kNormal;
  SimIpcIdentity identity;
};

// Reads the request line and answers it as the mode says.
void serve_sim_ipc_connection(const SimIpcService& service, int fd, const StopSignal& stop);

}  // namespace velquoran
