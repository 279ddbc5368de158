#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where the fleet keeps its state. Reads CORVEL_HOME and HOME as raw strings; a CORVEL_HOME
// that is set but empty counts as unset, an empty HOME is used as it is.
namespace corvel_core::config {

// The decision rule behind home_base_live, on explicit inputs: CORVEL_HOME when set and not
// empty (existing or not); else $HOME/.corvel when `corvel_dir_is_directory`; else none.
std::optional<std::filesystem::path> home_base(const std::optional<std::string>& corvel_home,
                                               const std::optional<std::string>& home,
                                               bool corvel_dir_is_directory);

// The fleet home of a fleet that already exists ($HOME/.corvel must be a directory,
// symbolic links followed).
std::optional<std::filesystem::path> home_base_live();

// The fleet home where one is to be created: CORVEL_HOME, else $HOME/.corvel, existing or not.
std::optional<std::filesystem::path> home_base_for_init();

}  // namespace corvel_core::config
