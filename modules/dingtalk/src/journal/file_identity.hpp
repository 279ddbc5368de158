#pragma once

#include <sys/stat.h>

#include <filesystem>

// Which file a path names now: a journal renamed away, or replaced by another file under its name,
// has a new identity at the same path, though the descriptors opened before still reach the old one.
namespace corvel_dingtalk {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;  // 0: nothing is there

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

inline FileIdentity identity_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {info.st_dev, info.st_ino};
}

}  // namespace corvel_dingtalk
