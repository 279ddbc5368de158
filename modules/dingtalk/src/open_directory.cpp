#include "open_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <utility>

namespace corvel_dingtalk {
namespace {

// As many links as the kernel itself follows before it gives up with ELOOP.
constexpr int MAX_LINK_HOPS = 40;

// A folder on the way needs only search permission where the system can open it for that.
#if defined(O_PATH)
constexpr int SEARCH_ONLY = O_PATH;
#elif defined(O_SEARCH)
constexpr int SEARCH_ONLY = O_SEARCH;
#else
constexpr int SEARCH_ONLY = O_RDONLY;
#endif

std::unexpected<std::string> os_error(int error) { return std::unexpected(std::string(std::strerror(error))); }

bool made_by_this_account_or_root(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// Closes a descriptor unless it is handed on.
struct Held {
  int fd = -1;
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::deque<std::string> components_of(const std::filesystem::path& path) {
  std::deque<std::string> components;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") components.push_back(part.string());
  }
  return components;
}

}  // namespace

Directory::Directory(Directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Directory, std::string> open_directory(const std::filesystem::path& path, FolderOwner owner) {
  Held current{::open(path.is_absolute() ? "/" : ".", SEARCH_ONLY | O_DIRECTORY | O_CLOEXEC)};
  if (current.fd < 0) return os_error(errno);
  std::deque<std::string> rest = components_of(path);
  int hops = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    const bool last = rest.empty();
    Held next{::openat(current.fd, name.c_str(), SEARCH_ONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (next.fd < 0 && errno == ENOENT) {
      // Another run may make it at the same time; then it is opened like any other.
      if (::mkdirat(current.fd, name.c_str(), last ? 0700 : 0777) == 0) {
        // The umask only takes bits away: the folder is 0700 whatever it is.
        if (last && ::fchmodat(current.fd, name.c_str(), 0700, 0) != 0) return os_error(errno);
      } else if (errno != EEXIST) {
        return os_error(errno);
      }
      next.fd = ::openat(current.fd, name.c_str(), SEARCH_ONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next.fd < 0) {
      const int error = errno;
      struct stat link {};
      if (::fstatat(current.fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
        return error == ENOTDIR ? std::unexpected(std::string("not a folder")) : os_error(error);
      }
      if (!made_by_this_account_or_root(link.st_uid)) {
        return std::unexpected(std::string("a symbolic link on the way belongs to another account"));
      }
      if (++hops > MAX_LINK_HOPS) return os_error(ELOOP);
      // Some file systems give a link no size; a target that fills the buffer may be cut.
      std::string target(std::max<std::size_t>(static_cast<std::size_t>(link.st_size), PATH_MAX) + 1, '\0');
      const ssize_t length = ::readlinkat(current.fd, name.c_str(), target.data(), target.size());
      if (length < 0) return os_error(errno);
      if (static_cast<std::size_t>(length) == target.size()) return os_error(ENAMETOOLONG);
      target.resize(static_cast<std::size_t>(length));
      const std::filesystem::path followed(target);
      auto components = components_of(followed);
      rest.insert(rest.begin(), components.begin(), components.end());
      if (followed.is_absolute()) {
        Held root{::open("/", SEARCH_ONLY | O_DIRECTORY | O_CLOEXEC)};
        if (root.fd < 0) return os_error(errno);
        std::swap(current.fd, root.fd);
      }
      continue;
    }
    std::swap(current.fd, next.fd);
  }
  struct stat folder {};
  if (::fstat(current.fd, &folder) != 0) return os_error(errno);
  if (!S_ISDIR(folder.st_mode)) return std::unexpected(std::string("not a folder"));
  if (owner == FolderOwner::ThisAccount && folder.st_uid != ::geteuid()) {
    return std::unexpected(std::string("not a folder of this account's own"));
  }
  return Directory(current.release(), path);
}

std::expected<int, std::string> open_own_file(const Directory& directory, const std::string& name) {
  Held file{::openat(directory.fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
  if (file.fd < 0) {
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
      return std::unexpected(std::string("not a regular file of this account's own"));
    }
    return os_error(errno);
  }
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return os_error(errno);
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    return std::unexpected(std::string("not a regular file of this account's own"));
  }
  return file.release();
}

}  // namespace corvel_dingtalk
