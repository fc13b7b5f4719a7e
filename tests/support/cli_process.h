#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velquoran {

// Runs the built velquoran-cli binary the way a script would, with a clean environment
// (no VELQUORAN_* and no proxy variables unless the test adds them) and a time bound.

enum class StdinKind { kDevNull, kData, kTerminal, kClosed };

// kReaderGone: a pipe whose read end is already closed, as for a script's reader that has gone
// away. kClosed: no descriptor 1 at all. `out` stays empty with either. kTerminal: a
// pseudo-terminal in raw mode, so that `out` holds exactly the bytes written, line feeds
// untranslated; standard error stays a pipe.
enum class StdoutKind { kPipe, kReaderGone, kClosed, kTerminal };

struct CliInvocation {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // extra "NAME=value" entries
  StdinKind stdin_kind = StdinKind::kDevNull;
  std::string stdin_data;  // with kData
  std::chrono::milliseconds time_limit{20000};
  StdoutKind stdout_kind = StdoutKind::kPipe;
  std::string program = VELQUORAN_CLI_PATH;  // or another built binary, VELQUORAN_MCP_PATH
  // With kPipe: the pipe does not wait (O_NONBLOCK, for the child as well), and the test reads
  // it slowly, pausing this long after each read.
  bool stdout_nonblocking = false;
  std::chrono::milliseconds stdout_read_pause{0};
};

struct CliResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;     // killed after the time limit
  long peak_memory_kb = 0;    // the run's peak resident memory
  int stdout_pipe_bytes = 0;  // with kPipe, the capacity of the output pipe once it closed
};

CliResult run_cli_process(const CliInvocation& invocation);

// Shorthand: arguments only, default environment.
CliResult run_cli_process(std::vector<std::string> arguments);

}  // namespace velquoran
