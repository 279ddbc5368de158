#include "fetch_marks.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "comms_adapter/files.hpp"
#include "json_output.hpp"

namespace corvel_dingtalk {
namespace {

// Hidden, and never an attachment's own name: those lose their leading dots.
std::filesystem::path marks_folder(const std::filesystem::path& directory) { return directory / ".fetched"; }

std::string mark_text(const AttachmentOrigin& origin) {
  OrderedJson mark;
  mark["id"] = origin.message_id;
  mark["attachment"] = origin.number;
  return json_line(mark);
}

// Written under a short temporary name, then renamed: the mark's own name may be as long as a
// name can be, with no room for a temporary suffix.
std::expected<void, std::string> write_whole(const std::filesystem::path& path, const std::string& text) {
  std::string temporary = (path.parent_path() / ".mark-XXXXXX").string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::unexpected(std::strerror(errno));
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int error = errno;
  written = ::close(fd) == 0 && written;
  if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return {};
  if (error == 0) error = errno;
  ::unlink(temporary.c_str());
  return std::unexpected(std::strerror(error));
}

}  // namespace

bool is_marked_for(const std::filesystem::path& directory, const std::string& name, const AttachmentOrigin& origin) {
  const auto mark = comms_adapter::files::read(marks_folder(directory) / name);
  return mark && *mark == mark_text(origin);
}

std::expected<void, std::string> mark_for(const std::filesystem::path& directory, const std::string& name,
                                          const AttachmentOrigin& origin) {
  const auto folder = marks_folder(directory);
  if (auto created = comms_adapter::files::create_private_directory(folder); !created) {
    return std::unexpected("creating " + folder.string() + ": " + created.error());
  }
  const auto mark = folder / name;
  if (auto written = write_whole(mark, mark_text(origin)); !written) {
    return std::unexpected("writing " + mark.string() + ": " + written.error());
  }
  return {};
}

}  // namespace corvel_dingtalk
