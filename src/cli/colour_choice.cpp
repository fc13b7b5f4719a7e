#include "cli/colour_choice.h"

#include "common/console.h"
#include "common/environment.h"

namespace velquoran {

namespace {

bool is_set(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty();
}

}  // namespace

ColourChoice choose_colour(const ColourEnvironment& environment) {
  // Turning colours off wins over forcing them: a user who asked for none gets none.
  if (is_set(environment.no_color) || environment.term == "dumb") return ColourChoice::kNever;
  if (is_set(environment.clicolor_force) && *environment.clicolor_force != "0") {
    return ColourChoice::kAlways;
  }
  return ColourChoice::kOnTerminal;
}

bool colours_stdout() {
  const ColourChoice choice = choose_colour({
      .no_color = read_env_text("NO_COLOR"),
      .term = read_env_text("TERM"),
      .clicolor_force = read_env_text("CLICOLOR_FORCE"),
  });
  if (choice == ColourChoice::kOnTerminal) return stdout_is_terminal();
  return choice == ColourChoice::kAlways;
}

}  // namespace velquoran
