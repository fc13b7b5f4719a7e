// Writes the catalogue made from the embedded endpoint list as a C++ source of constants, at
// build time:
//
//   velquoran_catalogue_table_generator OUTPUT.cpp
//
// Every run of the program looks its subcommand up in that catalogue. Made here, it costs a run
// a copy of a table instead of decoding the list, building the entries and sorting them (40 to
// 65 us of a call of about a millisecond, most of it in memory and code touched for the first
// time). The decoding and its warning are those of build_command_catalogue_from.

#include <cstdio>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"

namespace {

// A C++ string literal holding exactly `text`: every byte that is not printable ASCII, and the
// quote and backslash, as an octal escape, which never takes a following digit along.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += ch;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velquoran;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  const CatalogueBuild build = build_command_catalogue_from(PROXY_CATALOGUE_JSON);
  std::string rows;
  for (const CommandSpec& entry : build.catalogue.entries) {
    rows += "    {" + literal(entry.name) + ", " + literal(entry.path) + ", " +
            literal(entry.description) + "},\n";
  }
  const std::string source =
      "// Written at build time by velquoran_catalogue_table_generator; not kept by hand.\n\n"
      "#include \"catalogue/catalogue_table.h\"\n\n"
      "namespace velquoran {\n\n"
      "namespace {\n\n"
      "constexpr CommandSpec ROWS[] = {\n" +
      rows +
      "};\n\n"
      "}  // namespace\n\n"
      "const std::span<const CommandSpec> CATALOGUE_TABLE_ENTRIES = ROWS;\n"
      "const std::optional<std::string_view> CATALOGUE_TABLE_WARNING = " +
      (build.warning ? literal(*build.warning) : std::string("std::nullopt")) +
      ";\n\n"
      "}  // namespace velquoran\n";

  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(source.data(), 1, source.size(), out) == source.size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
