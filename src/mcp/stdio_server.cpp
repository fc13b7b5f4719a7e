#include "mcp/stdio_server.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "catalogue/catalogue.h"
#include "common/console.h"
#include "common/program_version.h"
#include "mcp/json_rpc.h"
#include "mcp/mcp_session.h"
#include "mcp/tool_call.h"

namespace velquoran {

namespace {

enum class InputEnd { kEndOfInput, kStopped };

// How often the wait for the last answers looks whether a stop has come meanwhile.
constexpr std::chrono::milliseconds STOP_LOOK_INTERVAL{50};

bool is_readable(int fd) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return fd >= 0 && ::poll(&entry, 1, 0) > 0;
}

InputEnd read_until_end(McpSession& session, int stop_fd) {
  RpcLineReader reader;
  const RpcLineHandlers handlers{
      .line = [&](std::string_view line) { session.handle_line(line); },
      .too_long = [&] { session.handle_too_long_line(); },
  };
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    pollfd entries[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                         {.fd = stop_fd, .events = POLLIN, .revents = 0}};
    if (::poll(entries, stop_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      write_stderr("velquoran-mcp: " + describe_os_error(errno) + "\n");
      return InputEnd::kStopped;
    }
    if (entries[1].revents != 0) return InputEnd::kStopped;
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (n < 0) write_stderr("velquoran-mcp: " + describe_os_error(errno) + "\n");
      finish_rpc_input(reader, handlers);
      return InputEnd::kEndOfInput;
    }
    add_rpc_input(reader, std::string_view(buffer.data(), static_cast<std::size_t>(n)), handlers);
  }
}

}  // namespace

RunOutcome serve_mcp_on_stdio(const McpOptions& options, int stop_fd) {
  const CommandCatalogue catalogue = build_command_catalogue();
  const CallSettings settings = options;
  bool output_failed = false;
  McpSession session(McpSessionSetup{
      .catalogue = &catalogue,
      .run_tool =
          [&](std::string_view name, const JsonObject& arguments, int cancel_fd) {
            return run_tool(catalogue, settings, name, arguments, cancel_fd);
          },
      .write_line =
          [&](std::string_view line) {
            // A client that went away reads nothing more; the input's end follows.
            if (output_failed) return;
            auto written = write_stdout(line);
            if (!written) {
              output_failed = true;
              write_stderr("velquoran-mcp: " + written.error() + "\n");
            }
          },
      .server_version = CLI_VERSION,
  });
  bool stopped = read_until_end(session, stop_fd) == InputEnd::kStopped;
  // The calls in flight are answered once the input has ended, unless a stop comes first.
  while (!stopped && !session.wait_for_calls(STOP_LOOK_INTERVAL)) stopped = is_readable(stop_fd);
  session.finish(stopped);
  return 0;
}

}  // namespace velquoran
