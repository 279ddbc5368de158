/*
 * Changes environment variables for one scope and restores them in the destructor. Each change
 * first calls remember, which saves the value the name had before this guard touched it. The
 * environment belongs to the whole process, so guards that overlap must end in reverse order.
 */
#pragma once

// Test helper: changes process environment variables and puts them back as they were.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace corvel_core_test {

class EnvGuard {
 public:
  EnvGuard() = default;
  // A copy would restore the same variables a second time.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // Sets the variable when `value` is given, else unsets it.
  void assign(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      set(name, *value);
    } else {
      unset(name);
    }
  }

 private:
  void remember(const std::string& name) {
    // Only the first change is recorded; a later one would save the guard's own value as the
    // original.
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_.emplace(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  // An empty optional marks a variable that was not set, as distinct from one set to empty text.
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace corvel_core_test
