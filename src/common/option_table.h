#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace velquoran {

// One option as a program's help lists it. The helps, the manual pages, the command reference
// and the shell completions are written from tables of these.
struct OptionRow {
  std::string_view short_name;   // "-p", or empty
  std::string_view long_name;    // "--port"
  std::string_view value_name;   // "<n>", or empty for a flag
  std::string_view description;  // as printed by the help
};

inline constexpr OptionRow HELP_OPTION = {"-h", "--help", "", "显示帮助"};
inline constexpr OptionRow VERSION_OPTION = {"-V", "--version", "", "显示版本"};

// The width of "  -p, --port <n>" or "      --timeout <seconds>": long names line up whether
// or not a short one stands before them. The names are ASCII, so their byte count is their
// width on a terminal.
constexpr std::size_t option_names_width(const OptionRow& option) {
  return 2 + (option.short_name.empty() ? 4 : option.short_name.size() + 2) +
         option.long_name.size() + (option.value_name.empty() ? 0 : 1 + option.value_name.size());
}

// A program's help: its option lines between two texts.
struct HelpLayout {
  std::string_view before;
  std::span<const OptionRow> options;
  std::string_view after;
};

// Writes the help to `out` when one is given, one line per option with the descriptions in one
// column; returns its size either way. Plain characters, so that it can be composed while
// compiling.
constexpr std::size_t compose_help(const HelpLayout& help, char* out) {
  std::size_t size = 0;
  const auto put = [&](std::string_view text) {
    if (out != nullptr) std::ranges::copy(text, out + size);
    size += text.size();
  };
  put(help.before);
  std::size_t description_column = 0;
  for (const OptionRow& option : help.options) {
    description_column = std::max(description_column, option_names_width(option) + 2);
  }
  for (const OptionRow& option : help.options) {
    put("  ");
    if (option.short_name.empty()) {
      put("    ");
    } else {
      put(option.short_name);
      put(", ");
    }
    put(option.long_name);
    if (!option.value_name.empty()) {
      put(" ");
      put(option.value_name);
    }
    for (std::size_t column = option_names_width(option); column < description_column; ++column) {
      put(" ");
    }
    put(option.description);
    put("\n");
  }
  put(help.after);
  return size;
}

// The characters of a help, composed while compiling: printing it costs no more than printing
// a literal.
template <const HelpLayout& Help>
inline constexpr auto COMPOSED_HELP = [] {
  std::array<char, compose_help(Help, nullptr)> characters{};
  compose_help(Help, characters.data());
  return characters;
}();

}  // namespace velquoran
