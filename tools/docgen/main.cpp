// velquoran-docgen <output folder>: writes the command reference, the manual pages and the
// shell completions that the build installs.

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "common/console.h"
#include "docgen/docgen.h"

namespace velquoran {

namespace {

// Opens the path for binary writing, which empties a file that is already there and leaves "\n" as
// it is on every platform. The folder must exist, as fopen creates none. The error text starts
// with the path, so main can print it as it comes.
std::expected<void, std::string> write_file(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::unexpected(path + ": " + describe_os_error(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved here because the fclose below runs even after a short write and may change errno.
  // Buffered text can fail as late as fclose, so its result counts too.
  const int write_error = errno;
  if (std::fclose(file) != 0 || !written) {
    return std::unexpected(path + ": " + describe_os_error(written ? errno : write_error));
  }
  return {};
}

}  // namespace

}  // namespace velquoran

int main(int argc, char** argv) {
  using namespace velquoran;
  if (argc != 2) {
    write_stderr("usage: velquoran-docgen <output folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  const auto input = gather_docs_input();
  if (!input) {
    write_stderr("velquoran-docgen: " + input.error() + "\n");
    return 1;
  }
  // The ten texts are rendered before the first file is opened. A failed write ends the run with 1
  // and leaves the files written before it.
  const std::vector<std::pair<std::string, std::string>> outputs = {
      {"commands.md", render_commands_markdown(*input)},
      {"velquoran-cli.1", render_cli_man_page(*input)},
      {"velquoran-sim.1", render_sim_man_page(*input)},
      {"velquoran-mcp.1", render_mcp_man_page(*input)},
      {"velquoran-cli.bash", render_bash_completion(*input)},
      {"_velquoran-cli", render_zsh_completion(*input)},
      {"velquoran-cli.fish", render_fish_completion(*input)},
      {"velquoran-sim.bash", render_sim_bash_completion(*input)},
      {"_velquoran-sim", render_sim_zsh_completion(*input)},
      {"velquoran-sim.fish", render_sim_fish_completion(*input)},
  };
  for (const auto& [name, text] : outputs) {
    if (auto written = write_file(folder + "/" + name, text); !written) {
      write_stderr("velquoran-docgen: " + written.error() + "\n");
      return 1;
    }
  }
  return 0;
}
