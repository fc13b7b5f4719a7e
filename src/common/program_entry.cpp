/*
 * Copies the command-line arguments while checking each for UTF-8, and turns a run's result or
 * standard exception into an exit status, reporting failures on standard error.
 */
#include "common/program_entry.h"

#include <exception>
#include <new>

#include "common/console.h"
#include "common/unicode_text.h"

namespace velquoran {

std::expected<std::vector<std::string>, std::string> read_utf8_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  // With argc 0, argc - 1 would cast to a huge size and reserve would throw.
  arguments.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) {
    std::string argument(argv[i]);
    if (!is_valid_utf8(argument)) {
      return std::unexpected("参数不是有效的 UTF-8 文本: 第 " + std::to_string(i) + " 个参数");
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

int exit_status_after(const std::function<RunOutcome()>& run) {
  RunOutcome outcome = ERROR_EXIT_STATUS;
  try {
    outcome = run();
  } catch (const std::bad_alloc&) {
    // This handler must precede the one for std::exception, its base class, which would otherwise
    // take it as an internal error.
    outcome = std::unexpected("内存不足");
  } catch (const std::exception& error) {
    outcome = std::unexpected(std::string("内部错误: ") + error.what());
  }
  if (outcome) return *outcome;
  write_stderr(outcome.error() + "\n");
  return ERROR_EXIT_STATUS;
}

}  // namespace velquoran
