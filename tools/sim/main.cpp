// velquoran-sim: serves the Local API and the CLI IPC socket from an in-memory model so
// that velquoran-cli can be tried, and scripts that use it tested, without the desktop
// client. It runs on the same fake servers as the test suite.

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "cli/help.h"
#include "common/console.h"
#include "ipc/ipc_channel.h"
#include "sim/sim_http.h"
#include "sim/sim_ipc.h"
#include "sim/sim_model.h"
#include "sim/sim_options.h"
#include "support/fake_http_server.h"
#include "support/fake_ipc_server.h"

namespace velquoran {

namespace {

constexpr int USAGE_EXIT_STATUS = 2;
constexpr int START_FAILURE_EXIT_STATUS = 1;

int fail(int status, const std::string& message) {
  write_stderr(std::string(SIM_PROGRAM_NAME) + ": " + message + "\n");
  return status;
}

// The stop signals are taken by sigtimedwait on the main thread, so they must be blocked
// before any serving thread starts (threads inherit the mask). A background job of a
// non-interactive shell starts with SIGINT ignored, which would make it undeliverable.
sigset_t block_stop_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    std::signal(signal, SIG_DFL);
    sigaddset(&signals, signal);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The signal that arrived, or 0 when `exit_after` ran out first.
int wait_for_stop(const sigset_t& signals, std::optional<std::chrono::seconds> exit_after) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      exit_after ? Clock::now() + *exit_after : Clock::time_point::max();
  for (;;) {
    int received = 0;
    if (exit_after) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return 0;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec wait{
          .tv_sec = static_cast<time_t>(seconds.count()),
          .tv_nsec = static_cast<long>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count()),
      };
      received = ::sigtimedwait(&signals, nullptr, &wait);
      if (received < 0 && errno == EAGAIN) return 0;
    } else {
      received = ::sigwaitinfo(&signals, nullptr);
    }
    if (received > 0) return received;
  }
}

// What the model starts with, for the banner; taken before the serving thread may change it.
std::string seeded_summary(const SimModel& model) {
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
  if (options.serve_ipc) {
    text += "  CLI IPC:   " + std::string(IPC_SOCKET_PATH) + " answers getPort (" +
            std::to_string(port) + ") and getVersion (" + options.client_version + ")\n";
  } else {
    text += "  CLI IPC:   not served (--no-ipc); give velquoran-cli --port " +
            std::to_string(port) + "\n";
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
    (void)write_stdout(std::string(SIM_PROGRAM_NAME) + " " + std::string(CLI_VERSION) + "\n");
    return 0;
  }

  const CommandCatalogue catalogue = build_command_catalogue();
  if (auto modelled = check_modelled_commands(catalogue); !modelled) {
    return fail(START_FAILURE_EXIT_STATUS, modelled.error());
  }
  const sigset_t stop_signals = block_stop_signals();

  // Only the HTTP serving thread touches the model, one request at a time.
  SimModel model = seeded_sim_model();
  const std::string seeded = seeded_summary(model);
  const SimHttpSettings settings{.api_key = options.api_key, .forced_status = options.http_status};
  auto http = FakeHttpServer::serve_until_finished(
      options.port, [&](std::string_view raw) -> std::vector<FakeStep> {
        const SimHttpAnswer answer = answer_http_request(model, catalogue, settings, raw);
        if (!options.quiet) (void)write_stdout(answer.log_line + "\n");
        return {FakeStep{
            .pause = options.latency,
            .bytes =
                http_reply(answer.status, answer.body,
                           {"content-type: application/json; charset=utf-8", "connection: close"}),
        }};
      });
  if (!http) return fail(START_FAILURE_EXIT_STATUS, http.error());
  const std::uint16_t port = (*http)->port();

  FakeIpcServer ipc;
  if (options.serve_ipc) {
    const SimIpcIdentity identity{
        .http_port = port, .version = options.client_version, .pid = ::getpid()};
    auto started = ipc.start_responding(
        [identity](std::string_view request) { return answer_ipc_request(identity, request); });
    if (!started) {
      (*http)->finish();
      return fail(START_FAILURE_EXIT_STATUS, "cannot serve " + std::string(IPC_SOCKET_PATH) + ": " +
                                                 started.error() +
                                                 " (--no-ipc serves the Local API alone)");
    }
  }

  // Written once both servers listen, so a script may wait for it.
  (void)write_stdout(banner(options, port, seeded));

  const int signal = wait_for_stop(stop_signals, options.exit_after);
  (*http)->finish();
  ipc.stop();
  (void)write_stdout(std::string(SIM_PROGRAM_NAME) + ": stopped on " + signal_name(signal) + "\n");
  return 0;
}
