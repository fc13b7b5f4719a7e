// velquoran-sim: serves the Local API and the CLI IPC socket from an in-memory model so
// that velquoran-cli can be tried, and scripts that use it tested, without the desktop
// client. Both servers run on the loopback server library, a thread per connection.

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "cli/help.h"
#include "common/console.h"
#include "ipc/ipc_channel.h"
#include "loopback/connection_server.h"
#include "sim/sim_http.h"
#include "sim/sim_ipc.h"
#include "sim/sim_model.h"
#include "sim/sim_options.h"
#include "sim/sim_server.h"
#include "sim/sim_state.h"

namespace velquoran {

namespace {

// For what the command line got wrong, which includes an unreadable --raw file and an option
// naming an unknown path.
constexpr int USAGE_EXIT_STATUS = 2;
// For what failed although the options could be read: the model, state or log file, a listener, or
// saving the state at the end.
constexpr int START_FAILURE_EXIT_STATUS = 1;
// Room for many clients at once: a script may start a hundred calls side by side.
constexpr int LISTEN_BACKLOG = SOMAXCONN;

// Collects the file until read returns 0, so it does not need to know the size beforehand. An
// empty file gives an empty string, not an error.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path + ": " + describe_os_error(errno));
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is built before close, which may change errno.
      const std::string failure = path + ": " + describe_os_error(errno);
      ::close(fd);
      return std::unexpected(failure);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Written beside the target and renamed over it, so that a reader never sees half a file.
std::expected<void, std::string> write_whole_file(const std::string& path, std::string_view text) {
  // Same directory as the target, hence normally the same filesystem, which rename needs in order
  // to replace the target in one step.
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return std::unexpected(temporary + ": " + describe_os_error(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose flushes what fwrite only buffered, so a full disk may show up first here. It is a
  // statement of its own so that the file is closed even when the write fell short.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    // Built before remove, which may change errno. The target keeps its old content, since only a
    // successful rename touches it.
    const std::string failure = path + ": " + describe_os_error(errno);
    std::remove(temporary.c_str());
    return std::unexpected(failure);
  }
  return {};
}

// The settings the Local API side answers with; the --raw files are read here, once.
std::expected<SimHttpSettings, std::string> http_settings(const SimOptions& options,
                                                          const CommandCatalogue& catalogue) {
  // Each path named in the options must belong to a command of the catalogue, so a mistyped one
  // ends the start with an error that names it.
  for (const std::string& path : paths_named_in(options)) {
    if (std::ranges::find(catalogue.entries, path, &CommandSpec::path) == catalogue.entries.end()) {
      return std::unexpected("no velquoran-cli subcommand posts to " + path);
    }
  }
  SimHttpSettings settings{.api_key = options.api_key,
                           .forced_status = options.http_status,
                           .failures = options.failures,
                           .drops = options.drops,
                           .latency = options.latency,
                           .path_latency = options.path_latency};
  for (const auto& [path, file] : options.raw_files) {
    // Read at start-up, so a missing file is reported before any server listens, and later changes
    // to the file have no effect on the replies.
    auto bytes = read_whole_file(file);
    if (!bytes) return std::unexpected("--raw: " + bytes.error());
    settings.raw_bodies[path] = std::move(*bytes);
  }
  return settings;
}

// Returns the status it was given, so that a caller can report and leave in one statement.
int fail(int status, const std::string& message) {
  write_stderr(std::string(SIM_PROGRAM_NAME) + ": " + message + "\n");
  return status;
}

// The stop signals are taken by sigtimedwait on the main thread, so they must be blocked
// before any serving thread starts (threads inherit the mask). A background job of a
// non-interactive shell starts with SIGINT ignored, which would make it undeliverable.
sigset_t block_stop_signals() {
  // With SIGPIPE ignored, a write to a closed pipe, such as standard output whose reader has gone,
  // fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    std::signal(signal, SIG_DFL);
    sigaddset(&signals, signal);
  }
  // Changes the mask of the calling thread only, so this has to run on the main thread, which
  // later waits for the same set.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The signal that arrived, or 0 when `exit_after` ran out first.
int wait_for_stop(const sigset_t& signals, std::optional<std::chrono::seconds> exit_after) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the wait at its full length when the system time is changed. Without
  // `exit_after` the value is not used.
  const Clock::time_point deadline =
      exit_after ? Clock::now() + *exit_after : Clock::time_point::max();
  for (;;) {
    int received = 0;
    if (exit_after) {
      // Worked out anew on each pass, so a wait that was interrupted goes on with the remainder
      // instead of starting over.
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return 0;
      // timespec wants whole seconds and a rest below one second: 2.5 s left becomes tv_sec 2 and
      // tv_nsec 500000000.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec wait{
          .tv_sec = static_cast<time_t>(seconds.count()),
          .tv_nsec = static_cast<long>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count()),
      };
      received = ::sigtimedwait(&signals, nullptr, &wait);
      // EAGAIN is how sigtimedwait reports that the time ran out; other failures, such as EINTR,
      // go round the loop.
      if (received < 0 && errno == EAGAIN) return 0;
    } else {
      received = ::sigwaitinfo(&signals, nullptr);
    }
    if (received > 0) return received;
  }
}

// What the model starts with, for the banner; taken before the serving thread may change it.
std::string seeded_summary(const SimModel& model) {
  // Environments with codes 1 and 2 and a group with id 7 give "environments 1 2; groups 7".
  std::string text = "environments";
  for (const SimEnvironment& environment : model.environments) {
    text += ' ';
    text += std::to_string(environment.code);
  }
  text += "; groups";
  for (const SimGroup& group : model.groups) {
    text += ' ';
    text += std::to_string(group.id);
  }
  return text;
}

// `port` is the port really bound, which differs from options.port when the system chose it. The
// clients' way in is described per IPC mode, so a new SimIpcMode needs a case here as well.
std::string banner(const SimOptions& options, std::uint16_t port, const std::string& seeded) {
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  std::string text = std::string(SIM_PROGRAM_NAME) + " " + std::string(CLI_VERSION) + ": " +
                     std::string(SIM_TAGLINE) + ".\n";
  text += "  Local API: " + address + " (API key " +
          (options.api_key.empty() ? "not required" : "required") + ", latency " +
          std::to_string(options.latency.count()) + " ms, HTTP status " +
          (options.http_status ? std::to_string(*options.http_status) + " for every reply"
                               : "as the reply needs") +
          ")\n";
  const std::string socket(IPC_SOCKET_PATH);
  switch (options.ipc_mode) {
    case SimIpcMode::kNormal:
      text += "  CLI IPC:   " + socket + " answers getPort (" + std::to_string(port) +
              ") and getVersion (" + options.client_version + ")\n";
      break;
    // Shows the configured text in quotes, not the real port, because that text is what getPort
    // answers in this mode.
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

// Runs in a fixed order: options, checks, model, log file, signal mask, HTTP server, IPC server,
// banner, wait, then shutdown and saving. Everything the handlers use is declared before the
// ConnectionServer that runs them, so on each early return the servers are destroyed, and with
// that stopped, while those objects still exist.
int main(int argc, char** argv) {
  using namespace velquoran;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto read = read_sim_options(arguments);
  if (!read) {
    return fail(USAGE_EXIT_STATUS, read.error() + " (see velquoran-sim --help)");
  }
  // Refers into `read`, which lives until main returns.
  const SimOptions& options = *read;
  if (options.help_requested) {
    (void)write_stdout(sim_help_text());
    return 0;
  }
  if (options.version_requested) {
    (void)write_stdout(std::string(SIM_PROGRAM_NAME) + " " + std::string(CLI_VERSION) + "\n");
    return 0;
  }

  const CommandCatalogue catalogue = build_command_catalogue();
  // Compares the model with the command catalogue before anything is opened, so a mismatch ends
  // the program without a socket or log file having been made.
  if (auto modelled = check_modelled_commands(catalogue); !modelled) {
    return fail(START_FAILURE_EXIT_STATUS, modelled.error());
  }
  auto settings = http_settings(options, catalogue);
  if (!settings) return fail(USAGE_EXIT_STATUS, settings.error());

  SharedSimModel model;
  // The starting point when no --state file is given; a loaded state replaces it whole and is not
  // merged into it.
  model.model = seeded_sim_model();
  if (!options.state_file.empty()) {
    auto text = read_whole_file(options.state_file);
    if (!text) return fail(START_FAILURE_EXIT_STATUS, "--state: " + text.error());
    auto loaded = sim_model_from_state(*text);
    if (!loaded) {
      return fail(START_FAILURE_EXIT_STATUS,
                  "--state: " + options.state_file + ": " + loaded.error());
    }
    model.model = std::move(*loaded);
  }
  const std::string seeded = seeded_summary(model.model);

  SimRequestReport report;
  report.console = !options.quiet;
  // Opened for appending, so lines of earlier runs stay. This comes before the listeners, so a bad
  // log path fails while no client can be connected yet.
  if (!options.log_file.empty()) {
    report.log_fd =
        ::open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (report.log_fd < 0) {
      return fail(START_FAILURE_EXIT_STATUS,
                  "--log: " + options.log_file + ": " + describe_os_error(errno));
    }
  }
  const sigset_t stop_signals = block_stop_signals();

  // Comes before the IPC side because the identity served there contains the bound port.
  auto http_listener = listen_on_loopback(options.port, LISTEN_BACKLOG);
  if (!http_listener) return fail(START_FAILURE_EXIT_STATUS, http_listener.error());
  // Read before the listener is moved into the server. The IPC identity and the banner both take
  // the port from here, so they agree even when the system picked it.
  const std::uint16_t port = http_listener->port;
  // The handler below captures this object by reference, so it must outlive `http`; declaring it
  // first ensures that.
  const SimHttpService http_service{
      .model = model, .catalogue = catalogue, .settings = *settings, .report = report};
  ConnectionServer http;
  if (auto started =
          http.start(std::move(*http_listener), ServeSettings{.serving = Serving::kConcurrently},
                     [&http_service](int fd, const StopSignal& stop) {
                       serve_sim_http_connection(http_service, fd, stop);
                     });
      !started) {
    return fail(START_FAILURE_EXIT_STATUS, started.error());
  }

  // Same rule as for the HTTP service: captured by reference, hence declared before the server
  // that uses it.
  const SimIpcService ipc_service{
      .mode = options.ipc_mode,
      .identity = {.http_port = port,
                   .port_text = options.ipc_mode == SimIpcMode::kPort
                                    ? std::optional<std::string>(options.ipc_port_text)
                                    : std::nullopt,
                   .version = options.client_version,
                   .pid = ::getpid()}};
  ConnectionServer ipc;
  // In kNone mode `ipc` is never started, and the socket path is not touched.
  if (options.ipc_mode != SimIpcMode::kNone) {
    auto ipc_listener = listen_on_unix_socket(IPC_SOCKET_PATH, LISTEN_BACKLOG);
    // A listener that could not be opened is turned into the same result type as a failed start,
    // so one check below reports both.
    auto started =
        ipc_listener
            ? ipc.start(std::move(*ipc_listener), ServeSettings{.serving = Serving::kConcurrently},
                        [&ipc_service](int fd, const StopSignal& stop) {
                          serve_sim_ipc_connection(ipc_service, fd, stop);
                        })
            : std::expected<void, std::string>(std::unexpected(ipc_listener.error()));
    if (!started) {
      // The HTTP server may already have clients at this point; its handlers are ended before the
      // failure is reported.
      http.stop();
      return fail(START_FAILURE_EXIT_STATUS, "cannot serve " + std::string(IPC_SOCKET_PATH) + ": " +
                                                 started.error() +
                                                 " (--ipc none serves the Local API alone)");
    }
  }

  // Written once both servers listen, so a script may wait for it.
  (void)write_stdout(banner(options, port, seeded));

  // The main thread rests here while the servers' own threads do the work.
  const int signal = wait_for_stop(stop_signals, options.exit_after);
  // Both servers must be stopped before the log is closed and the model is saved: stop() waits for
  // the handlers, so none of them can still write to the descriptor or change the model during the
  // lines below.
  http.stop();
  ipc.stop();
  if (report.log_fd >= 0) ::close(report.log_fd);
  int status = 0;
  // A failed save changes the exit status but not the course: the closing line is still written,
  // and a script can tell from the status that the file is missing or old.
  if (!options.save_state_file.empty()) {
    if (auto saved = write_whole_file(options.save_state_file, sim_state_text(model.model));
        !saved) {
      status = fail(START_FAILURE_EXIT_STATUS, "--save-state: " + saved.error());
    }
  }
  (void)write_stdout(std::string(SIM_PROGRAM_NAME) + ": stopped on " + signal_name(signal) + "\n");
  return status;
}
