#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/program_version.h"
#include "common/run_outcome.h"
#include "common/unicode_text.h"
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

  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::string argument(argv[i]);
    if (!is_valid_utf8(argument)) {
      write_stderr("参数不是有效的 UTF-8 文本: 第 " + std::to_string(i) + " 个参数\n");
      return ERROR_EXIT_STATUS;
    }
    arguments.push_back(std::move(argument));
  }

  RunOutcome outcome = ERROR_EXIT_STATUS;
  try {
    outcome = run(arguments);
  } catch (const std::bad_alloc&) {
    outcome = std::unexpected("内存不足");
  } catch (const std::exception& error) {
    outcome = std::unexpected(std::string("内部错误: ") + error.what());
  }
  if (outcome) return *outcome;
  write_stderr(outcome.error() + "\n");
  return ERROR_EXIT_STATUS;
}
