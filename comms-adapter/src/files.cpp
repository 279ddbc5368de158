#include "comms_adapter/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace comms_adapter::files {
namespace {

constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr mode_t PRIVATE_DIRECTORY_MODE = 0700;
// As many links as the kernel itself follows before it gives up with ELOOP.
constexpr int MAX_LINK_HOPS = 40;
constexpr const char* FOREIGN_LINK = "a symbolic link that another account made";
// A lock file is only ever opened, never written, but not through a link either.
constexpr int LOCK_FLAGS = O_RDWR | O_NOFOLLOW;

bool write_all(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from where the last one
    // stopped.
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::unexpected<std::string> os_error(int error) { return std::unexpected(std::string(std::strerror(error))); }

// Opens `path` with `flags`, first creating it 0600 when missing. The umask only ever takes bits
// away, so fchmod, not the open, gives the mode.
std::expected<int, std::string> open_creating_private(const std::filesystem::path& path, int flags) {
  // O_EXCL tells a file created here from one that was there before: only the new one gets its
  // mode set, an existing one is opened with the mode it has.
  int fd = open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd >= 0) {
    if (fchmod(fd, PRIVATE_FILE_MODE) == 0) return fd;
    // Saved first, because close may overwrite errno.
    int error = errno;
    close(fd);
    return os_error(error);
  }
  if (errno != EEXIST) return os_error(errno);
  fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return fd;
}

// The regular file that replacing `path` must replace, found by following symbolic links, and the
// mode the new file keeps.
struct Destination {
  std::filesystem::path path;
  mode_t mode;
};

std::expected<Destination, std::string> destination_of(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hops = 0; hops <= MAX_LINK_HOPS; ++hops) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return Destination{current, PRIVATE_FILE_MODE};
      return os_error(errno);
    }
    if (S_ISLNK(info.st_mode)) {
      // The owner's own links (and the system's) are followed; one another account left is not.
      if (info.st_uid != geteuid() && info.st_uid != 0) return std::unexpected(std::string(FOREIGN_LINK));
      std::error_code error;
      std::filesystem::path link = std::filesystem::read_symlink(current, error);
      if (error) return std::unexpected(error.message());
      current = link.is_absolute() ? link : current.parent_path() / link;
      continue;
    }
    if (!S_ISREG(info.st_mode)) return std::unexpected("not a regular file");
    return Destination{current, static_cast<mode_t>(info.st_mode & 07777)};
  }
  return os_error(ELOOP);
}

}  // namespace

// Folds every failure into "no content"; a caller that must tell a missing file from an unreadable
// one needs read_if_present.
std::optional<std::string> read(const std::filesystem::path& path) {
  auto content = read_if_present(path);
  if (!content) return std::nullopt;
  return *std::move(content);
}

std::expected<std::optional<std::string>, std::string> read_if_present(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a pipe that has no writer would hang here, before the check for a
  // regular file is reached.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return os_error(errno);
  }
  struct stat info {};
  // Asks about the open descriptor, not the path, so the file checked is the file read.
  if (fstat(fd, &info) != 0) {
    int error = errno;
    close(fd);
    return os_error(error);
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return std::unexpected("not a regular file");
  }
  std::string content;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      close(fd);
      return os_error(error);
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

std::expected<void, std::string> create_directories(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  // Where a file stands at `directory` itself, libstdc++ says ENOTDIR and libc++ EEXIST: one text
  // for both, the one mkdir gives for a file in the way further up.
  if (error == std::errc::file_exists) error = std::make_error_code(std::errc::not_a_directory);
  if (error) return std::unexpected(error.message());
  return {};
}

std::expected<void, std::string> create_private_directory(const std::filesystem::path& directory) {
  std::error_code error;
  // A directory that already exists keeps its mode.
  if (std::filesystem::is_directory(directory, error)) return {};
  if (directory.has_parent_path()) {
    if (auto parent = files::create_directories(directory.parent_path()); !parent) return parent;
  }
  if (mkdir(directory.c_str(), PRIVATE_DIRECTORY_MODE) != 0) {
    // Something else may have created the directory since the check above; that counts as success.
    if (errno == EEXIST && std::filesystem::is_directory(directory, error)) return {};
    return os_error(errno);
  }
  // The umask may have taken bits from the mode given to mkdir.
  if (chmod(directory.c_str(), PRIVATE_DIRECTORY_MODE) != 0) return os_error(errno);
  return {};
}

// An existing file keeps its content and mode, since the helper neither truncates nor changes it.
std::expected<void, std::string> create_private_file(const std::filesystem::path& path) {
  auto fd = open_creating_private(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  close(*fd);
  return {};
}

// Returns the former mode when it was changed, and nothing when the file is missing or was already
// closed to group and others. A mode of 0644 has 044 in those bits, so it becomes 0600 and 0644 is
// returned.
std::expected<std::optional<unsigned>, std::string> make_private(const std::filesystem::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return os_error(errno);
  }
  const mode_t mode = info.st_mode & 07777;
  if ((mode & 077) == 0) return std::nullopt;
  if (chmod(path.c_str(), mode & ~mode_t{077}) != 0) return os_error(errno);
  return mode;
}

std::expected<void, std::string> replace(const std::filesystem::path& path, const std::string& content) {
  auto destination = destination_of(path);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // A short hidden name beside the file: the file's own name may be as long as a name can be.
  std::string temporary = (destination->path.parent_path() / ".replacing-XXXXXX").string();
  // mkstemp writes the chosen name into the string and creates the file 0600. Being in the
  // target's directory keeps the rename within one file system, which rename requires.
  int fd = mkstemp(temporary.data());
  if (fd < 0) return os_error(errno);
  // The data is flushed before the rename, so that a crash does not leave the name pointing at
  // unwritten content. The chain stops at the first failure, whose errno is saved on the next
  // line.
  bool written = fchmod(fd, destination->mode) == 0 && write_all(fd, content) && fsync(fd) == 0;
  int error = errno;
  // close runs in either case, but its error counts only when nothing failed earlier.
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && std::rename(temporary.c_str(), destination->path.c_str()) == 0) return {};
  if (written) error = errno;
  unlink(temporary.c_str());
  return os_error(error);
}

std::expected<ExclusiveLock, std::string> ExclusiveLock::acquire(const std::filesystem::path& lock_file) {
  auto opened = open_creating_private(lock_file, LOCK_FLAGS);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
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
  auto opened = open_creating_private(lock_file, LOCK_FLAGS);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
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

// The source is left with -1, so its destructor does not close the descriptor and release the lock
// early.
ExclusiveLock::ExclusiveLock(ExclusiveLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ExclusiveLock::~ExclusiveLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

// "a.json" gives ".a.json.lock" in the same directory. The lock needs a file of its own because
// replace puts a new file under the name, and a lock on the old one would not hold back whoever
// opens the new.
std::filesystem::path lock_file_for(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  name.insert(name.begin(), '.');
  name += ".lock";
  return path.parent_path() / name;
}

}  // namespace comms_adapter::files
