#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <string>
#include <vector>

#include "cli/run_cli.h"
#include "common/console.h"
#include "common/program_entry.h"
#include "common/run_outcome.h"

namespace velquoran {

namespace {

// A standard stream that the caller closed leaves its descriptor free for the next socket or
// file the run opens, and output meant for the terminal would then land there. /dev/null,
// opened read-only, keeps the slot taken: reading it gives nothing and writing it fails, as
// with the closed descriptor.
void occupy_closed_standard_descriptors() {
  // One poll tells about all three (a closed one answers POLLNVAL): a script may start the
  // program thousands of times, and each system call counts.
  pollfd standard[3] = {{.fd = 0}, {.fd = 1}, {.fd = 2}};
  if (::poll(standard, 3, 0) < 0) return;
  for (const pollfd& descriptor : standard) {
    if ((descriptor.revents & POLLNVAL) == 0) continue;
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != descriptor.fd) ::close(opened);
  }
}

}  // namespace

}  // namespace velquoran

int main(int argc, char** argv) {
  using namespace velquoran;
  // The run is short: memory freed on the way gives nothing back worth a system call, and the
  // allocator would otherwise shrink its heap in steps as the run's objects are destroyed.
  (void)::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  // A reader that went away must surface as a write error, never as a signal death.
  std::signal(SIGPIPE, SIG_IGN);
  occupy_closed_standard_descriptors();

  const auto arguments = read_utf8_arguments(argc, argv);
  if (!arguments) {
    write_stderr(arguments.error() + "\n");
    return ERROR_EXIT_STATUS;
  }
  return exit_status_after([&] { return run_cli(*arguments); });
}
