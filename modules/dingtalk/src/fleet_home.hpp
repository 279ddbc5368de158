#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvel_dingtalk {

// The fleet home of an existing fleet, else $HOME/.claude, else a refusal to guess.
std::expected<std::filesystem::path, std::string> fleet_home();

}  // namespace corvel_dingtalk
