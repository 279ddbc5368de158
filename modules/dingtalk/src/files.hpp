#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

// Whole-file reads and crash-safe whole-file writes.
namespace corvel_dingtalk {

// The file's bytes when it is a readable regular file holding valid UTF-8; none otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// Creates `directory` and its missing ancestors (0777 before the umask).
// Error: "creating {directory}: {error}".
std::expected<void, std::string> ensure_directory(const std::filesystem::path& directory);

// Replaces `path` with `content`: written and synced to a temporary file in the same
// directory, then renamed over it, so the old content stays whole until the new one is
// complete. The new file gets 0666 before the umask. Error: "writing {path}: {error}".
std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::string& content);

}  // namespace corvel_dingtalk
