/*
 * Copies a variable's value out of the process environment, and treats text that is not UTF-8 as
 * unset.
 */
#include "common/environment.h"

#include <cstdlib>

#include "common/unicode_text.h"

namespace velquoran {

std::optional<std::string> read_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace velquoran
