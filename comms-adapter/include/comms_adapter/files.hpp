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

// The bytes of the regular file at `path`; none when nothing is there; an error when something is
// there that cannot be read ("not a regular file", or the operating system's reason).
std::expected<std::optional<std::string>, std::string> read_if_present(const std::filesystem::path& path);

// Creates `directory` and its missing ancestors (0777 before the umask).
std::expected<void, std::string> create_directories(const std::filesystem::path& directory);

// Like create_directories, but `directory` itself, when this call creates it, is 0700 whatever
// the umask: it holds what only its owner may read. Its ancestors stay 0777 before the umask,
// since the rest of the fleet may share them.
std::expected<void, std::string> create_private_directory(const std::filesystem::path& directory);

// Creates `path` as an empty file readable and writable by its owner only (0600 whatever the
// umask); leaves anything already there as it is.
std::expected<void, std::string> create_private_file(const std::filesystem::path& path);

// Takes the group and other permissions away from `path` when it has any; gives the mode it had
// when it changed it. Nothing to do, and none, for a missing file.
std::expected<std::optional<unsigned>, std::string> make_private(const std::filesystem::path& path);

// Replaces `path` with `content`: written and synced to a hidden temporary file in the same
// directory, then renamed over it, so readers see the old content or the new, never a mix,
// and a crash leaves the old file whole.
//
// The file stays as its owner made it: the new one gets the old one's mode (0600 when there was
// none), and a symbolic link that this account (or root) made is followed, its target replaced in
// the target's directory and the link kept; one that another account made is refused ("a symbolic
// link that another account made"). A path that leads to anything but a regular file is refused
// ("not a regular file").
std::expected<void, std::string> replace(const std::filesystem::path& path, const std::string& content);

// An exclusive advisory lock (flock) on a lock file, held until the object goes away. Writers
// that read, change and replace a file hold it across all three, so none loses another's change.
class ExclusiveLock {
 public:
  // Waits for the lock; creates the lock file, 0600, when missing (its directory must exist). A
  // symbolic link in its place is refused.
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
