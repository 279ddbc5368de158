#include "allowlist_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "files.hpp"
#include "fleet_home.hpp"
#include "logging.hpp"

namespace corvel_dingtalk {

std::expected<std::filesystem::path, std::string> allowlist_path() {
  auto home = fleet_home();
  if (!home) return std::unexpected(home.error());
  return *home / "config" / "dingtalk-allow.json";
}

std::expected<Allowlist, std::string> allowlist_checked() {
  auto path = allowlist_path();
  if (!path) return std::unexpected(path.error());
  auto text = read_utf8_file(*path);
  if (!text) return Allowlist{};
  auto list = Allowlist::parse(*text);
  if (!list) return std::unexpected(path->string() + " is unreadable (" + list.error() + ")");
  return list;
}

Allowlist allowlist() {
  auto list = allowlist_checked();
  if (list) return *std::move(list);
  warn_refusing_everybody(list.error());
  return {};
}

void warn_refusing_everybody(const std::string& error) { log().warn("{} — refusing everybody", error); }

std::expected<void, std::string> write_allowlist(const std::filesystem::path& path, const Allowlist& list) {
  if (path.has_parent_path()) {
    if (auto created = ensure_directory(path.parent_path()); !created) return created;
  }
  return replace_file(path, list.to_json() + "\n");
}

std::expected<AllowlistLock, std::string> AllowlistLock::acquire(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto created = ensure_directory(path.parent_path()); !created) return std::unexpected(created.error());
  }
  std::filesystem::path lock_path = path.parent_path() / ("." + path.filename().string() + ".lock");
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("locking " + lock_path.string() + ": " + std::strerror(errno));
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    close(fd);
    return std::unexpected("locking " + lock_path.string() + ": " + std::strerror(error));
  }
  return AllowlistLock(fd);
}

AllowlistLock::AllowlistLock(AllowlistLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AllowlistLock::~AllowlistLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

}  // namespace corvel_dingtalk
