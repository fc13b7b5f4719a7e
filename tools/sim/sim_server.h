#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "catalogue/catalogue.h"
#include "loopback/loopback_socket.h"
#include "sim/sim_admin.h"
#include "sim/sim_http.h"
#include "sim/sim_ipc.h"
#include "sim/sim_options.h"

namespace velquoran {

// The simulator's serving: both sockets on one event loop on the calling thread, so that a
// connection costs a socket and a few hundred bytes while it waits, however long, and nobody
// waits for anybody else's client. Latency is a timer.

// Where the requests are reported: a line per request on standard output when `console`, and
// a JSON line per request on `log_fd` when it is open.
struct SimRequestReport {
  bool console = true;
  int log_fd = -1;
};

struct SimIpcService {
  SimIpcMode mode = SimIpcMode::kNormal;
  SimIpcIdentity identity;
};

struct SimServing {
  SimRuntime& runtime;
  const CommandCatalogue& catalogue;
  const SimHttpSettings& settings;
  SimRequestReport& report;
  bool admin = true;  // /__sim/ is the admin API's
  SimIpcService ipc;
};

// What a request's body may hold in all the connections together while they are read; a
// request that would pass it is answered 503 at once.
inline constexpr std::uint64_t SIM_PENDING_BODY_BUDGET = std::uint64_t{256} << 20;

// Serves the Local API on `http` and the CLI IPC socket on `ipc` (when not null) until
// SIGINT, SIGTERM or SIGHUP arrives or `exit_after` passes. `ready` runs once both listen,
// before any connection is served. Returns the signal, or 0 when the time ran out.
std::expected<int, std::string> serve_sim(SimServing& serving, const ListeningSocket& http,
                                          const ListeningSocket* ipc,
                                          std::optional<std::chrono::seconds> exit_after,
                                          const std::function<void()>& ready);

}  // namespace velquoran
