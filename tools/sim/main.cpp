// velquoran-sim: serves the Local API and the CLI IPC socket from an in-memory model so
// that velquoran-cli can be tried, and scripts that use it tested, without the desktop
// client. Both servers run on one event loop (sim_server.h).

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "common/console.h"
#include "ipc/ipc_channel.h"
#include "loopback/loopback_socket.h"
#include "sim/sim_admin.h"
#include "sim/sim_files.h"
#include "sim/sim_http.h"
#include "sim/sim_ipc.h"
#include "sim/sim_model.h"
#include "sim/sim_options.h"
#include "sim/sim_rules.h"
#include "sim/sim_server.h"
#include "sim/sim_state.h"

namespace velquoran {

namespace {

constexpr std::string_view SIM_VERSION = VELQUORAN_SIM_VERSION;
// For what the command line got wrong, which includes an unreadable --raw file and an option
// naming an unknown path.
constexpr int USAGE_EXIT_STATUS = 2;
// For what failed although the options could be read: the model, state or log file, a listener, or
// saving the state at the end.
constexpr int START_FAILURE_EXIT_STATUS = 1;
// A backlog for many clients at once: a script may start a hundred calls side by side.
constexpr int LISTEN_BACKLOG = SOMAXCONN;

// The fault options' paths must be the catalogue's; the --raw files are read here, once.
std::expected<std::vector<SimRule>, std::string> command_line_rules(
    const SimOptions& options, const CommandCatalogue& catalogue) {
  for (const std::string& path : paths_named_in(options)) {
    if (std::ranges::find(catalogue.entries, path, &CommandSpec::path) == catalogue.entries.end()) {
      return std::unexpected("no velquoran-cli subcommand posts to " + path);
    }
  }
  std::map<std::string, std::string> raw_bodies;
  for (const auto& [path, file] : options.raw_files) {
    auto bytes = read_whole_file(file);
    if (!bytes) return std::unexpected("--raw: " + bytes.error());
    raw_bodies[path] = std::move(*bytes);
  }
  std::vector<SimRule> rules = rules_from_options(options, raw_bodies);
  if (!options.faults_file.empty()) {
    auto text = read_whole_file(options.faults_file);
    if (!text) return std::unexpected("--faults: " + text.error());
    auto read = read_sim_rules(*text, catalogue);
    if (!read) return std::unexpected("--faults: " + options.faults_file + ": " + read.error());
    std::ranges::move(*read, std::back_inserter(rules));
  }
  return rules;
}

// Serving thousands of clients at once takes as many descriptors as the system lets this
// process have.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Returns the status it was given, so that a caller can report and leave in one statement.
int fail(int status, const std::string& message) {
  write_stderr(std::string(SIM_PROGRAM_NAME) + ": " + message + "\n");
  return status;
}

// The stop signals are held back until the event loop's handlers take them (serve_sim). A
// background job of a non-interactive shell starts with SIGINT ignored, which would make it
// undeliverable.
void hold_stop_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    std::signal(signal, SIG_DFL);
    sigaddset(&signals, signal);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// What the model starts with, for the banner; taken before the serving thread may change it.
// A state file may hold thousands: the banner names the first few and counts the rest.
template <typename Items, typename Id>
std::string listed(std::string_view what, const Items& items, Id id) {
  constexpr std::size_t NAMED = 10;
  std::string text(what);
  for (std::size_t i = 0; i < std::min(items.size(), NAMED); ++i) {
    text += ' ';
    text += std::to_string(id(items[i]));
  }
  if (items.size() > NAMED) text += " and " + std::to_string(items.size() - NAMED) + " more";
  return text;
}

std::string seeded_summary(const SimModel& model) {
  return listed("environments", model.environments,
                [](const SimEnvironment& environment) { return environment.code; }) +
         "; " + listed("groups", model.groups, [](const SimGroup& group) { return group.id; });
}

std::string banner(const SimOptions& options, std::uint16_t port, const std::string& seeded) {
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  std::string text = std::string(SIM_PROGRAM_NAME) + " " + std::string(SIM_VERSION) + ": " +
                     std::string(SIM_TAGLINE) + ".\n";
  text += "  Local API: " + address + " (API key " +
          (options.api_key.empty() ? "not required" : "required") + ", latency " +
          std::to_string(options.latency.count()) + " ms, HTTP status " +
          (options.http_status ? std::to_string(*options.http_status) + " for every reply"
                               : "as the reply needs") +
          ")\n";
  if (options.admin) {
    text += "  Admin API: " + address + "/__sim/ (health, faults, requests, state, reset)\n";
  }
  const std::string socket(IPC_SOCKET_PATH);
  switch (options.ipc_mode) {
    case SimIpcMode::kNormal:
      text += "  CLI IPC:   " + socket + " answers getPort (" + std::to_string(port) +
              ") and getVersion (" + options.client_version + ")\n";
      break;
    case SimIpcMode::kPort:
      text += "  CLI IPC:   " + socket + " answers getPort (\"" + options.ipc_port_text +
              "\", --ipc port=) and getVersion (" + options.client_version + ")\n";
      break;
    case SimIpcMode::kSilent:
      text += "  CLI IPC:   " + socket + " accepts and never answers (--ipc silent)\n";
      break;
    case SimIpcMode::kGarbage:
      text += "  CLI IPC:   " + socket + " answers bytes that are not JSON (--ipc garbage)\n";
      break;
    case SimIpcMode::kNone:
      text += "  CLI IPC:   not served (--ipc none); give velquoran-cli --port " +
              std::to_string(port) + "\n";
      break;
  }
  text += "  Seeded:    " + seeded + "\n";
  text += "  Stop with Ctrl-C or SIGTERM.\n";
  return text;
}

// A failure to start, with the exit status it calls for.
struct StartFailure {
  int status;
  std::string message;
};

// The model and rules the simulator starts with: the seeded model or the --state file's, and
// the command line's rules.
std::expected<SimRuntime, StartFailure> starting_runtime(const SimOptions& options,
                                                         const CommandCatalogue& catalogue) {
  auto rules = command_line_rules(options, catalogue);
  if (!rules) return std::unexpected(StartFailure{USAGE_EXIT_STATUS, rules.error()});
  SimRuntime runtime;
  runtime.initial_model = seeded_sim_model();
  if (!options.state_file.empty()) {
    auto text = read_whole_file(options.state_file);
    if (!text)
      return std::unexpected(StartFailure{START_FAILURE_EXIT_STATUS, "--state: " + text.error()});
    auto loaded = sim_model_from_state(*text);
    if (!loaded) {
      return std::unexpected(StartFailure{
          START_FAILURE_EXIT_STATUS, "--state: " + options.state_file + ": " + loaded.error()});
    }
    runtime.initial_model = std::move(*loaded);
  }
  runtime.model = runtime.initial_model;
  for (SimRule& rule : *rules) runtime.rules.add(std::move(rule), true);
  runtime.initial_rules = runtime.rules;
  return runtime;
}

// Where each request is reported: on the console unless --quiet, and in the --log file, which
// "-" makes standard output (the console then keeps quiet).
std::expected<SimRequestReport, std::string> open_request_report(const SimOptions& options) {
  const bool log_to_stdout = options.log_file == "-";
  SimRequestReport report{.console = !options.quiet && !log_to_stdout,
                          .log_fd = log_to_stdout ? STDOUT_FILENO : -1};
  if (!options.log_file.empty() && !log_to_stdout) {
    report.log_fd =
        ::open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (report.log_fd < 0) {
      return std::unexpected("--log: " + options.log_file + ": " + describe_os_error(errno));
    }
  }
  return report;
}

struct Listeners {
  ListeningSocket http;
  std::optional<ListeningSocket> ipc;  // none with --ipc none
};

std::expected<Listeners, std::string> open_listeners(const SimOptions& options) {
  auto http = listen_on_loopback(options.port, LISTEN_BACKLOG);
  if (!http) return std::unexpected(http.error());
  Listeners listeners{.http = std::move(*http), .ipc = std::nullopt};
  if (options.ipc_mode != SimIpcMode::kNone) {
    auto ipc = listen_on_unix_socket(IPC_SOCKET_PATH, LISTEN_BACKLOG);
    if (!ipc) {
      return std::unexpected("cannot serve " + std::string(IPC_SOCKET_PATH) + ": " + ipc.error() +
                             " (--ipc none serves the Local API alone)");
    }
    listeners.ipc = std::move(*ipc);
  }
  return listeners;
}

SimIpcService ipc_service(const SimOptions& options, std::uint16_t port) {
  return {.mode = options.ipc_mode,
          .identity = {.http_port = port,
                       .port_text = options.ipc_mode == SimIpcMode::kPort
                                        ? std::optional<std::string>(options.ipc_port_text)
                                        : std::nullopt,
                       .version = options.client_version,
                       .pid = ::getpid()}};
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    // Reached with the 0 that wait_for_stop returns when the time ran out.
    default:
      return "the time given to --exit-after";
  }
}

}  // namespace

}  // namespace velquoran

int main(int argc, char** argv) {
  using namespace velquoran;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto read = read_sim_options(arguments);
  if (!read) {
    return fail(USAGE_EXIT_STATUS, read.error() + " (see velquoran-sim --help)");
  }
  const SimOptions& options = *read;
  if (options.help_requested) {
    (void)write_stdout(sim_help_text());
    return 0;
  }
  if (options.version_requested) {
    (void)write_stdout(std::string(SIM_PROGRAM_NAME) + " " + std::string(SIM_VERSION) + "\n");
    return 0;
  }

  const CommandCatalogue catalogue = build_command_catalogue();
  if (auto modelled = check_modelled_commands(catalogue); !modelled) {
    return fail(START_FAILURE_EXIT_STATUS, modelled.error());
  }
  auto started = starting_runtime(options, catalogue);
  if (!started) return fail(started.error().status, started.error().message);
  SimRuntime& runtime = *started;
  const std::string seeded = seeded_summary(runtime.initial_model);
  auto report = open_request_report(options);
  if (!report) return fail(START_FAILURE_EXIT_STATUS, report.error());
  hold_stop_signals();
  raise_descriptor_limit();

  auto listeners = open_listeners(options);
  if (!listeners) return fail(START_FAILURE_EXIT_STATUS, listeners.error());
  const std::uint16_t port = listeners->http.port;
  runtime.port = port;
  const SimHttpSettings settings{.api_key = options.api_key};
  SimServing serving{.runtime = runtime,
                     .catalogue = catalogue,
                     .settings = settings,
                     .report = *report,
                     .admin = options.admin,
                     .ipc = ipc_service(options, port)};
  std::string port_file_failure;
  bool port_file_written = false;
  const auto ready = [&] {
    // Written once both servers listen, so a script may wait for either.
    (void)write_stdout(banner(options, port, seeded));
    if (options.port_file.empty()) return;
    if (auto written = replace_file(options.port_file, std::to_string(port) + "\n"); !written) {
      port_file_failure = written.error();
    } else {
      port_file_written = true;
    }
  };
  const auto served =
      serve_sim(serving, listeners->http, listeners->ipc ? &*listeners->ipc : nullptr,
                options.exit_after, ready);
  // Both sockets are closed before the port file goes, so that a script that sees it gone finds
  // the port free.
  listeners = std::unexpected(std::string());
  if (port_file_written) ::unlink(options.port_file.c_str());
  if (report->log_fd >= 0 && options.log_file != "-") ::close(report->log_fd);
  if (!served) return fail(START_FAILURE_EXIT_STATUS, served.error());
  int status = 0;
  if (!port_file_failure.empty())
    status = fail(START_FAILURE_EXIT_STATUS, "--port-file: " + port_file_failure);
  if (!options.save_state_file.empty()) {
    if (auto saved = replace_file(options.save_state_file, sim_state_text(runtime.model)); !saved) {
      status = fail(START_FAILURE_EXIT_STATUS, "--save-state: " + saved.error());
    }
  }
  (void)write_stdout(std::string(SIM_PROGRAM_NAME) + ": stopped on " + signal_name(*served) + "\n");
  return status;
}
