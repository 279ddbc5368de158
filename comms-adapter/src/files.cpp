#include "comms_adapter/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

namespace comms_adapter::files {
namespace {

mode_t current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

bool write_all(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::unexpected<std::string> os_error(int error) { return std::unexpected(std::string(std::strerror(error))); }

}  // namespace

std::optional<std::string> read(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return std::move(content).str();
}

std::expected<void, std::string> create_directories(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(error.message());
  return {};
}

std::expected<void, std::string> replace(const std::filesystem::path& path, const std::string& content) {
  std::string temporary = path.string() + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return os_error(errno);
  bool written = fchmod(fd, 0666 & ~current_umask()) == 0 && write_all(fd, content) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return {};
  if (written) error = errno;
  unlink(temporary.c_str());
  return os_error(error);
}

std::expected<ExclusiveLock, std::string> ExclusiveLock::acquire(const std::filesystem::path& lock_file) {
  int fd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    close(fd);
    return os_error(error);
  }
  return ExclusiveLock(fd);
}

std::expected<ExclusiveLock, std::string> ExclusiveLock::acquire_within(const std::filesystem::path& lock_file,
                                                                        std::chrono::milliseconds patience) {
  // flock has no time-out of its own: poll without blocking, at a pace that costs nothing.
  constexpr auto POLL = std::chrono::milliseconds(10);
  int fd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(POLL);
      continue;
    }
    close(fd);
    if (error == EWOULDBLOCK) return std::unexpected(std::string(LOCK_TIMED_OUT));
    return os_error(error);
  }
  return ExclusiveLock(fd);
}

ExclusiveLock::ExclusiveLock(ExclusiveLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ExclusiveLock::~ExclusiveLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

std::filesystem::path lock_file_for(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  name.insert(name.begin(), '.');
  name += ".lock";
  return path.parent_path() / name;
}

}  // namespace comms_adapter::files
