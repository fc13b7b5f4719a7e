#pragma once

#include <string>
#include <string_view>

namespace velquoran {

// Protocol texts (header names, host names, proxy entries) compare without regard to ASCII
// case; other bytes, UTF-8 among them, stay as they are.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of a hex digit of either case, or -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  const char lower = ascii_lower(c);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

std::string ascii_lowercase(std::string_view text);

// Without the spaces and tabs at both ends: the optional white space around an HTTP header
// value or an entry of a comma-separated list.
std::string_view trim_blanks(std::string_view text);

}  // namespace velquoran
