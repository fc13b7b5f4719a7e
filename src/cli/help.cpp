#include "cli/help.h"

#include <algorithm>
#include <array>

#include "cli/global_options.h"
#include "common/console.h"
#include "common/unicode_text.h"

namespace velquoran {

namespace {

// clang-format off
constexpr std::string_view HELP_BEFORE_OPTIONS =
    "使用前请确认:\n"
    "  1. Velquoran 客户端已启动并登录\n"
    "  2. 客户端里的本地 API 已开启\n"
    "  3. 如开启了 API 安全认证，请传入 --local-api-key\n"
    "\n"
    "常用示例:\n"
    "  velquoran-cli client-version\n"
    "  velquoran-cli start-browser containerCode=11895682\n"
    "  velquoran-cli stop-browser containerCode=11895682\n"
    "  velquoran-cli browser-status\n"
    "  velquoran-cli --timeout 30 browser-status\n"
    "  velquoran-cli --local-api-key \"你的API Key\" start-browser containerCode=11895682\n"
    "\n"
    "用法:\n"
    "  velquoran-cli [选项] <子命令> [key=value ...]\n"
    "  velquoran-cli help <子命令>\n"
    "\n"
    "选项:\n";

// Ends without a line feed, because general_help_text puts the address straight after it.
constexpr std::string_view HELP_AFTER_OPTIONS =
    "\n"
    "特殊子命令:\n"
    "  client-version              通过 IPC 获取当前已启动 Velquoran 客户端版本号\n"
    "\n"
    "更多子命令、参数和示例请查看: ";
// clang-format on

constexpr HelpLayout GENERAL_HELP = {HELP_BEFORE_OPTIONS, GLOBAL_OPTIONS, HELP_AFTER_OPTIONS};

}  // namespace

const std::string_view GENERAL_HELP_TEXT(COMPOSED_HELP<GENERAL_HELP>.data(),
                                         COMPOSED_HELP<GENERAL_HELP>.size());

namespace {

constexpr std::string_view DOCS_KEY = "cli-docs";
constexpr std::string_view CLIENT_VERSION_NAME = "client-version";

}  // namespace

// The first line with exactly this key and a quoted value wins. An empty quoted value also counts
// and gives an empty address, not the fallback.
std::string find_docs_address_in(std::string_view manifest) {
  while (!manifest.empty()) {
    const std::size_t line_end = manifest.find('\n');
    const std::string_view raw_line = manifest.substr(0, line_end);
    // Done before any of the checks can skip the line, so every pass consumes input and the loop
    // ends. A last line without a line feed takes all that remains.
    manifest.remove_prefix(line_end == std::string_view::npos ? manifest.size() : line_end + 1);

    const std::string_view line = trim_white_space(raw_line);
    // Splitting at the first equals sign keeps later ones in the value: cli-docs = "a=b" yields
    // a=b.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim_white_space(line.substr(0, equals)) != DOCS_KEY) continue;
    // The size test below stops a lone quotation mark from serving as both the opening and the
    // closing one.
    const std::string_view value = trim_white_space(line.substr(equals + 1));
    // Only a quoted value counts; an unquoted one leaves room for a later line.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      return std::string(value.substr(1, value.size() - 2));
    }
  }
  return std::string(DOCS_ADDRESS_FALLBACK);
}

std::string find_docs_address() {
  return find_docs_address_in(BUILD_MANIFEST_TEXT);
}

std::string general_help_text() {
  const std::string address = find_docs_address();
  std::string text;
  text.reserve(GENERAL_HELP_TEXT.size() + address.size() + 1);
  text += GENERAL_HELP_TEXT;
  text += address;
  text += '\n';
  return text;
}

std::string command_help_text(const CommandSpec& command) {
  std::string text;
  // The name appears three times, hence the factor, and 256 covers the fixed text. This only
  // avoids reallocation; longer text would still come out whole.
  text.reserve(256 + 3 * command.name.size() + command.path.size() + command.description.size());
  text += "子命令: ";
  text += command.name;
  text += "\n路径: POST ";
  text += command.path;
  text += "\n说明: ";
  text += command.description;
  text += "\n\n示例:\n  velquoran-cli ";
  text += command.name;
  text += " containerCode=你的环境编号\n  velquoran-cli --local-api-key <密钥> ";
  text += command.name;
  text += " containerCode=你的环境编号\n";
  return text;
}

// client-version is neither a built-in nor made from an embedded path, so it has no CommandSpec
// for command_help_text to describe.
std::string client_version_help_text() {
  std::string text = "子命令: ";
  text += CLIENT_VERSION_NAME;
  text +=
      "\n说明: 通过 Velquoran-cli IPC Server 获取当前已启动 Velquoran 客户端版本号\n\n示例:\n  "
      "velquoran-cli ";
  text += CLIENT_VERSION_NAME;
  text += '\n';
  return text;
}

std::expected<void, std::string> print_general_help() {
  return write_stdout(general_help_text());
}

std::expected<void, std::string> print_client_version_help() {
  return write_stdout(client_version_help_text());
}

// An error value comes only from writing to standard output; an unknown name is reported and
// yields the empty success value.
std::expected<void, std::string> print_command_help(std::string_view name,
                                                    const CommandCatalogue& catalogue) {
  const CommandSpec* command = find_command(catalogue, name);
  if (command == nullptr) {
    write_stderr("未知子命令: " + std::string(name) + "\n");
    return {};
  }
  return write_stdout(command_help_text(*command));
}

}  // namespace velquoran
