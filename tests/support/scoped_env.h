#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace velquoran {

// Sets or unsets one environment variable for the life of a test and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = std::string(old);
    apply(value);
  }
  ~ScopedEnv() { apply(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

// Every variable the option reader looks at, cleared so a developer's shell cannot leak in.
struct CleanEnv {
  ScopedEnv timeout{"VELQUORAN_CLI_TIMEOUT", std::nullopt};
  ScopedEnv port{"VELQUORAN_LOCAL_API_PORT", std::nullopt};
  ScopedEnv key{"VELQUORAN_LOCAL_API_KEY", std::nullopt};
};

}  // namespace velquoran
