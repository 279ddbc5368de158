#include "fetch_marks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json_output.hpp"

namespace corvel_dingtalk {
namespace {

constexpr const char* MARKS_FOLDER = ".fetched";

std::string mark_text(const AttachmentOrigin& origin) {
  OrderedJson mark;
  mark["id"] = origin.message_id;
  mark["attachment"] = origin.number;
  return json_line(mark);
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_own(int fd, bool folder) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid()) return false;
  return folder ? S_ISDIR(status.st_mode) && (status.st_mode & 022) == 0 : S_ISREG(status.st_mode);
}

}  // namespace

bool is_marked_for(const Directory& directory, const std::string& name, const AttachmentOrigin& origin) {
  const Descriptor marks{::openat(directory.fd(), MARKS_FOLDER, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (marks.fd < 0 || !is_own(marks.fd, true)) return false;
  const Descriptor mark{::openat(marks.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (mark.fd < 0 || !is_own(mark.fd, false)) return false;
  const std::string wanted = mark_text(origin);
  std::string text(wanted.size() + 1, '\0');
  const ssize_t got = ::pread(mark.fd, text.data(), text.size(), 0);
  return got == static_cast<ssize_t>(wanted.size()) && text.compare(0, wanted.size(), wanted) == 0;
}

}  // namespace corvel_dingtalk
