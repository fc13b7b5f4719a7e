#pragma once

#include <optional>
#include <string>

// The value of an environment variable, or nothing when it is unset or its value is not
// valid UTF-8 (such a value counts as unset everywhere in the program).
std::optional<std::string> read_env_text(const char* name);
