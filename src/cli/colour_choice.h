#pragma once

#include <optional>
#include <string>

namespace velquoran {

// The environment variables by which a user turns the colours of JSON on standard output off or
// on, each as read_env_text gives it.
struct ColourEnvironment {
  std::optional<std::string> no_color;        // NO_COLOR
  std::optional<std::string> term;            // TERM
  std::optional<std::string> clicolor_force;  // CLICOLOR_FORCE
};

enum class ColourChoice {
  kNever,       // NO_COLOR is set and not empty, or TERM is "dumb"
  kAlways,      // CLICOLOR_FORCE is set, neither empty nor "0": into pipes and files too
  kOnTerminal,  // only when standard output is a terminal
};

ColourChoice choose_colour(const ColourEnvironment& environment);

// Whether this run prints its JSON on standard output in colour: the environment's choice,
// and a look at standard output only when that choice leaves it open.
bool colours_stdout();

}  // namespace velquoran
