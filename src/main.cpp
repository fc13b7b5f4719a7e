#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "catalogue/catalogue.h"
#include "cli/help.h"
#include "cli/options.h"
#include "common/console.h"
#include "common/run_outcome.h"
#include "common/unicode_text.h"
#include "ipc/port_discovery.h"
#include "localapi/local_api_call.h"
#include "localapi/reply_rendering.h"
#include "localapi/request_body.h"

namespace velquoran {

namespace {

// Turns a print result into the run's outcome with the given status.
RunOutcome status_after(std::expected<void, std::string> printed, int status) {
  if (!printed) return std::unexpected(std::move(printed.error()));
  return status;
}

RunOutcome run_command(const CommandSpec& command, const CliOptions& options) {
  const std::span<const std::string> arguments =
      std::span<const std::string>(options.positionals).subspan(1);
  auto body = compose_request_body(options.json_stdin, options.json_text, arguments);
  if (!body) return std::unexpected(std::move(body.error()));

  LocalApiRequest request{
      .host = options.host,
      .port = resolve_port(options.port_text),
      .path = command.path,
      .body = std::move(*body),
      .key_text = resolve_local_api_key(options),
      .timeout_secs = options.timeout_secs,
  };
  LocalApiCallResult result = call_local_api(request);
  if (auto* finished = std::get_if<RunOutcome>(&result)) return std::move(*finished);
  return render_reply(std::get<LocalApiReply>(result));
}

// The program's code, mapped into its page tables in one system call. A run touches code all
// over the binary, and each first touch of a page would cost a page fault of its own, which
// on a virtual machine takes longer than the code it maps. Only a hint: kernels without it
// fault the pages in as before.
extern "C" char __executable_start[];
extern "C" char etext[];
void map_program_code() {
#ifdef MADV_POPULATE_READ
  const auto page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(__executable_start) & ~(page_size - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(etext);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
#endif
}

}  // namespace

RunOutcome run_cli(std::span<const std::string> arguments) {
  const CommandCatalogue catalogue = build_command_catalogue();

  auto read = read_cli_options(arguments);
  if (!read) return std::unexpected(std::move(read.error()));
  const CliOptions& options = *read;

  if (options.version_requested) {
    return status_after(write_stdout(std::string(CLI_VERSION) + "\n"), 0);
  }
  if (options.positionals.empty()) {
    return status_after(print_general_help(), options.help_requested ? 0 : 1);
  }
  const std::string& name = options.positionals[0];
  if (name == "help") {
    if (options.positionals.size() < 2) return status_after(print_general_help(), 0);
    if (options.positionals[1] == "client-version") {
      return status_after(print_client_version_help(), 0);
    }
    return status_after(print_command_help(options.positionals[1], catalogue), 0);
  }
  if (name == "client-version") {
    if (options.help_requested) return status_after(print_client_version_help(), 0);
    return run_client_version();
  }
  const CommandSpec* command = find_command(catalogue, name);
  if (command == nullptr) {
    return std::unexpected("未知子命令: " + name + "，使用 velquoran-cli --help 查看列表");
  }
  if (options.help_requested) return status_after(print_command_help(name, catalogue), 0);
  map_program_code();
  return run_command(*command, options);
}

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
  // A reader that went away must surface as a write error, never as a signal death.
  std::signal(SIGPIPE, SIG_IGN);
  occupy_closed_standard_descriptors();

  std::vector<std::string> arguments;
  arguments.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) {
    std::string argument(argv[i]);
    if (!is_valid_utf8(argument)) {
      write_stderr("参数不是有效的 UTF-8 文本: 第 " + std::to_string(i) + " 个参数\n");
      return ERROR_EXIT_STATUS;
    }
    arguments.push_back(std::move(argument));
  }

  RunOutcome outcome = ERROR_EXIT_STATUS;
  // Exhausted memory or threads must end the run with a message like any other failure, not
  // with an abort.
  try {
    outcome = run_cli(arguments);
  } catch (const std::bad_alloc&) {
    outcome = std::unexpected("内存不足");
  } catch (const std::exception& error) {
    outcome = std::unexpected(std::string("内部错误: ") + error.what());
  }
  if (outcome) return *outcome;
  write_stderr(outcome.error() + "\n");
  return ERROR_EXIT_STATUS;
}
