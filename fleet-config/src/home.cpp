/*
 * Finds the base directory from CORVEL_HOME and HOME. home_base decides from the values passed in
 * and touches neither the environment nor the disk; home_base_live reads both variables, probes
 * the .corvel directory and hands the results to it. home_base_for_init keeps the same order of
 * preference but accepts a HOME whose .corvel is missing.
 */
#include "corvel_core/config/home.hpp"

#include <cstdlib>
#include <system_error>

namespace corvel_core::config {

namespace {

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// CORVEL_HOME counts only when set and not empty.
std::optional<std::string> corvel_home_env() {
  auto value = env_raw("CORVEL_HOME");
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> home_base(const std::optional<std::string>& corvel_home,
                                               const std::optional<std::string>& home,
                                               bool corvel_dir_is_directory) {
  if (corvel_home && !corvel_home->empty()) return std::filesystem::path(*corvel_home);
  // An empty HOME still counts and gives the relative path .corvel.
  if (home && corvel_dir_is_directory) return std::filesystem::path(*home) / ".corvel";
  return std::nullopt;
}

std::optional<std::filesystem::path> home_base_live() {
  const auto home = env_raw("HOME");
  bool is_directory = false;
  if (home) {
    // With an error_code, a failed lookup comes back as false instead of an exception.
    std::error_code ignored;
    // std::filesystem::is_directory follows symbolic links (it uses status, not symlink_status).
    is_directory = std::filesystem::is_directory(std::filesystem::path(*home) / ".corvel", ignored);
  }
  return home_base(corvel_home_env(), home, is_directory);
}

std::optional<std::filesystem::path> home_base_for_init() {
  if (auto corvel_home = corvel_home_env()) return std::filesystem::path(*corvel_home);
  if (auto home = env_raw("HOME")) return std::filesystem::path(*home) / ".corvel";
  return std::nullopt;
}

}  // namespace corvel_core::config
