#include "file_placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace corvel_dingtalk {
namespace {

std::unexpected<std::string> os_error(int error) { return std::unexpected(std::string(std::strerror(error))); }

std::string random_suffix() {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::string suffix(8, ' ');
  for (char& c : suffix) c = LETTERS[random() % (sizeof LETTERS - 1)];
  return suffix;
}

// By a second name, then without the first: link() never replaces what holds the name.
std::expected<bool, std::string> place_by_link(int directory, const std::string& temporary, const std::string& name) {
  if (::linkat(directory, temporary.c_str(), directory, name.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    return os_error(errno);
  }
  ::unlinkat(directory, temporary.c_str(), 0);
  return true;
}

}  // namespace

std::expected<TemporaryFile, std::string> create_temporary_file(const Directory& directory, const std::string& prefix) {
  constexpr int ATTEMPTS = 100;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    std::string name = "." + prefix + "-" + random_suffix();
    const int fd = ::openat(directory.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The umask only takes bits away; 0600 whatever it is.
      ::fchmod(fd, 0600);
      return TemporaryFile{fd, std::move(name)};
    }
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

std::expected<bool, std::string> place_under_free_name(const Directory& directory, const std::string& temporary,
                                                       const std::string& name) {
#if defined(CORVEL_HAVE_RENAMEAT2) || defined(CORVEL_HAVE_RENAMEX_NP)
#if defined(CORVEL_HAVE_RENAMEAT2)
  const int renamed = ::renameat2(directory.fd(), temporary.c_str(), directory.fd(), name.c_str(), RENAME_NOREPLACE);
#else
  const int renamed = ::renameatx_np(directory.fd(), temporary.c_str(), directory.fd(), name.c_str(), RENAME_EXCL);
#endif
  if (renamed == 0) return true;
  if (errno == EEXIST) return false;
  // A file system that cannot rename without replacing (NFS, some FUSE) says so; link() works there.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return os_error(errno);
#endif
  return place_by_link(directory.fd(), temporary, name);
}

}  // namespace corvel_dingtalk
