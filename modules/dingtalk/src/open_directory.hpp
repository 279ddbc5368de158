#pragma once

#include <expected>
#include <filesystem>
#include <string>

// The folders the program writes into, held open. Another local account may be able to write to a
// folder on the way (a shared --out folder, /tmp) and leave a symbolic link where the program
// expects a folder or a file, to aim its writes elsewhere; so each step of a path is opened
// without following links, and files are made and found by name relative to the folder's
// descriptor (openat), whatever later happens to the path that led to it.
namespace corvel_dingtalk {

// An open folder; closes it when it goes.
class Directory {
 public:
  Directory(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Directory(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  Directory& operator=(Directory&&) = delete;
  ~Directory();

  int fd() const { return fd_; }
  // The path it was opened by, for texts.
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

// Whose folder may be used: the program's own folders (its state, the messages' files) must
// belong to the account that runs it; a folder the user names (--out) may be shared.
enum class FolderOwner { ThisAccount, Anyone };

// Opens the folder `path`, creating it 0700 when missing (its missing ancestors 0777 before the
// umask). A symbolic link on the way, the folder itself included, is followed only when this
// account or the system (root) made it: those are the user's own choices. Errors, for the caller
// to put after the path: "a symbolic link on the way belongs to another account", "not a folder of
// this account's own" (FolderOwner::ThisAccount), "not a folder", or the operating system's reason.
std::expected<Directory, std::string> open_directory(const std::filesystem::path& path, FolderOwner owner);

// Opens the file `name` in `directory` for reading and writing, creating it 0600 when missing,
// never through a symbolic link and only when it is a regular file of this account's own (a fifo
// put there is not waited on). Errors: "not a regular file of this account's own", or the
// operating system's reason.
std::expected<int, std::string> open_own_file(const Directory& directory, const std::string& name);

}  // namespace corvel_dingtalk
