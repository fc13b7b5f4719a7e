#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/program_entry.h"
#include "common/program_version.h"
#include "common/run_outcome.h"
#include "mcp/mcp_options.h"
#include "mcp/stdio_server.h"

namespace velquoran {

namespace {

// SIGTERM and SIGINT end the session like the end of its input, but abandon the calls in
// flight. They are blocked before any thread starts, so every thread inherits that, and read
// from a descriptor the input loop waits on beside standard input.
int stop_signal_descriptor() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
  return ::signalfd(-1, &signals, SFD_CLOEXEC);
}

RunOutcome run(const std::vector<std::string>& arguments) {
  auto options = read_mcp_options(arguments);
  if (!options) return std::unexpected(std::move(options.error()));
  if (options->version_requested) {
    auto written = write_stdout(std::string(CLI_VERSION) + "\n");
    if (!written) return std::unexpected(std::move(written.error()));
    return 0;
  }
  if (options->help_requested) {
    auto written = write_stdout(MCP_HELP_TEXT);
    if (!written) return std::unexpected(std::move(written.error()));
    return 0;
  }
  const int stop_fd = stop_signal_descriptor();
  RunOutcome outcome = serve_mcp_on_stdio(*options, stop_fd);
  if (stop_fd >= 0) ::close(stop_fd);
  return outcome;
}

}  // namespace

}  // namespace velquoran

int main(int argc, char** argv) {
  using namespace velquoran;
  // A client that went away must surface as a write error, never as a signal death.
  std::signal(SIGPIPE, SIG_IGN);

  const auto arguments = read_utf8_arguments(argc, argv);
  if (!arguments) {
    write_stderr(arguments.error() + "\n");
    return ERROR_EXIT_STATUS;
  }
  return exit_status_after([&] { return run(*arguments); });
}
