#pragma once

#include <string>
#include <string_view>

namespace velquoran {

// Protocol texts (header names, host names, proxy entries) compare without regard to ASCII
// case; other bytes, UTF-8 among them, stay as they are.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view text);

// Without the spaces and tabs at both ends: the optional white space around an HTTP header
// value or an entry of a comma-separated list.
std::string_view trim_blanks(std::string_view text);

}  // namespace velquoran
