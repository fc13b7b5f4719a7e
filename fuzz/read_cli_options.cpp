// Arbitrary argument lists (and time-limit and port variables): reading never crashes, every
// failure is one of the option messages, and every option value is taken over unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "common/unicode_text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velquoran;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view rest = as_text(data + 1, size - 1);
  if (!is_valid_utf8(rest)) return 0;
  std::vector<std::string> arguments = split_at_nul(rest);

  // The first one or two tokens may stand for the environment instead.
  ::unsetenv("VELQUORAN_CLI_TIMEOUT");
  ::unsetenv("VELQUORAN_LOCAL_API_PORT");
  ::unsetenv("VELQUORAN_LOCAL_API_KEY");
  std::optional<std::string> port_variable;
  if ((flags & 1) != 0 && !arguments.empty()) {
    ::setenv("VELQUORAN_CLI_TIMEOUT", arguments.front().c_str(), 1);
    arguments.erase(arguments.begin());
  }
  if ((flags & 2) != 0 && !arguments.empty()) {
    port_variable = arguments.front();
    ::setenv("VELQUORAN_LOCAL_API_PORT", port_variable->c_str(), 1);
    arguments.erase(arguments.begin());
  }

  auto options = read_cli_options(arguments);
  if (!options) {
    const std::string& message = options.error();
    FUZZ_CHECK(message.ends_with(" 必须是非负整数秒数") || message.ends_with(" 缺少参数值") ||
               message.starts_with("未知选项: "));
    return 0;
  }
  FUZZ_CHECK(options->positionals.size() <= arguments.size());
  for (const std::string& positional : options->positionals) {
    FUZZ_CHECK(!positional.starts_with('-'));
  }
  bool port_option_given = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "-p" || a == "--port" || a.starts_with("-p=") || a.starts_with("--port=")) {
      port_option_given = true;
    }
  }
  if (!port_option_given) FUZZ_CHECK(options->port_text == port_variable.value_or(""));
  // Reading the key only looks at the option and the environment; it cannot fail.
  const std::string key = resolve_local_api_key(*options);
  FUZZ_CHECK(key == options->local_api_key || trim_white_space(options->local_api_key).empty());
  return 0;
}
