#include "cli/run_cli.h"

#include <variant>

#include "catalogue/catalogue.h"
#include "cli/colour_choice.h"
#include "cli/help.h"
#include "cli/options.h"
#include "common/console.h"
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
      .path = std::string(command.path),
      .body = std::move(*body),
      .key_text = resolve_local_api_key(options),
      .timeout_secs = options.timeout_secs,
  };
  return call_and_print_local_api(request, colours_stdout());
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
    return run_client_version(colours_stdout());
  }
  const CommandSpec* command = find_command(catalogue, name);
  if (command == nullptr) {
    return std::unexpected("未知子命令: " + name + "，使用 velquoran-cli --help 查看列表");
  }
  if (options.help_requested) return status_after(print_command_help(name, catalogue), 0);
  return run_command(*command, options);
}

}  // namespace velquoran
