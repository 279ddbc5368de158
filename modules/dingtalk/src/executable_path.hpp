#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvel_dingtalk {

// Keeps how the program was started (main's argv[0]), for systems that offer no other way to find
// its file: there the name is looked up as a shell would, in PATH when it names no directory.
void note_invocation(const char* argv0);

// The absolute path of the running program's file, symbolic links resolved.
std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace corvel_dingtalk
