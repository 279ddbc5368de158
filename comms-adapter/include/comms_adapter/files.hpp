#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

// Whole-file reads and crash-safe whole-file writes for the small state files the fleet
// rewrites (the allowlist, the disclosure ledger). Errors are the operating system's bare
// description; callers put their own context in front.
namespace comms_adapter::files {

// The bytes of a readable regular file; none for anything else.
std::optional<std::string> read(const std::filesystem::path& path);

// Creates `directory` and its missing ancestors (0777 before the umask).
std::expected<void, std::string> create_directories(const std::filesystem::path& directory);

// Replaces `path` with `content`: written and synced to a temporary file in the same
// directory, then renamed over it, so readers see the old content or the new, never a mix,
// and a crash leaves the old file whole. The file gets 0666 before the umask.
std::expected<void, std::string> replace(const std::filesystem::path& path, const std::string& content);

// An exclusive advisory lock (flock) on a lock file, held until the object goes away. Writers
// that read, change and replace a file hold it across all three, so none loses another's change.
class ExclusiveLock {
 public:
  // Waits for the lock; creates the lock file when missing (its directory must exist).
  static std::expected<ExclusiveLock, std::string> acquire(const std::filesystem::path& lock_file);
  // The same, waiting at most `patience`; then the error is LOCK_TIMED_OUT.
  static std::expected<ExclusiveLock, std::string> acquire_within(const std::filesystem::path& lock_file,
                                                                  std::chrono::milliseconds patience);
  static constexpr const char* LOCK_TIMED_OUT = "timed out waiting for the lock";
  ExclusiveLock(ExclusiveLock&& other) noexcept;
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(ExclusiveLock&&) = delete;
  ~ExclusiveLock();

 private:
  explicit ExclusiveLock(int fd) : fd_(fd) {}
  int fd_;
};

// The hidden lock file that guards `path`: ".{name}.lock" beside it. The guarded file itself
// cannot carry the lock, since writers replace it.
std::filesystem::path lock_file_for(const std::filesystem::path& path);

}  // namespace comms_adapter::files
