#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The fleet's secrets configuration (config/secrets.json) and the env file it names.
// Nothing here reports an error: an unusable input means "no env file" or "no such line".
namespace corvel_core::config::secrets {

// CORVEL_SECRETS_CONFIG when set and not empty, else home_base_for_init()/config/secrets.json.
std::optional<std::filesystem::path> config_path();

// The env file named by the configuration at config_path(), if any.
std::optional<std::filesystem::path> load();

// The env file named by a configuration's text: the "env_file" string, trimmed, with a
// leading "~/" replaced by $HOME when HOME is set.
std::optional<std::filesystem::path> parse(std::string_view config_text);

// The (key, value) assignments of an env file, in the order of its lines. Lines that do not
// follow the syntax, and values holding a NUL (which no environment can carry), are skipped.
std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text);

// Sets every variable of the env file that is not already in the process environment (an
// empty value counts as present). Call only while the process has a single thread.
void apply_to_process_env();

}  // namespace corvel_core::config::secrets
