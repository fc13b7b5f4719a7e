/*
 * Helpers that fuzz targets use to turn raw input into text or argument tokens and to state what
 * must hold afterwards. A property that fails ends the process, which is how the fuzzer learns of
 * it.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velquoran {

// Stops the fuzzer with the broken property; NDEBUG builds keep it, unlike assert.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)

// The view borrows the fuzzer's bytes without copying them, so it must not outlive the input.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes, the separator no argument can hold.
inline std::vector<std::string> split_at_nul(std::string_view text) {
  // There is always at least one part, so callers may take front() even for empty text.
  // Neighbouring NULs give empty parts: "a", NUL, NUL, "b" becomes "a", "" and "b".
  std::vector<std::string> parts;
  while (true) {
    const std::size_t nul = text.find('\0');
    parts.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return parts;
    text.remove_prefix(nul + 1);
  }
}

inline bool starts_with_any(std::string_view text,
                            std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace velquoran
