#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvel_dingtalk {

// Creates the directory that will hold `file`, with its missing ancestors (0777 before the
// umask); nothing to do for a bare file name. Error: "creating {directory}: {error}".
std::expected<void, std::string> create_parent_directories(const std::filesystem::path& file);

}  // namespace corvel_dingtalk
