#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvel_dingtalk {

// The absolute path of the running program's file, symbolic links resolved.
std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace corvel_dingtalk
