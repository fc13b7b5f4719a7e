#pragma once

#include <optional>
#include <string>

namespace velquoran {

// The program's settings from the environment, read by the options and, for the port, read
// again after the desktop client has been asked.
inline constexpr const char* TIMEOUT_VARIABLE = "VELQUORAN_CLI_TIMEOUT";
inline constexpr const char* PORT_VARIABLE = "VELQUORAN_LOCAL_API_PORT";
inline constexpr const char* KEY_VARIABLE = "VELQUORAN_LOCAL_API_KEY";

// The value of an environment variable, or nothing when it is unset or its value is not
// valid UTF-8 (such a value counts as unset everywhere in the program).
std::optional<std::string> read_env_text(const char* name);

}  // namespace velquoran
