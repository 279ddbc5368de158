#include "fetch_marks.hpp"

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
  if (auto written = comms_adapter::files::replace(mark, mark_text(origin)); !written) {
    return std::unexpected("writing " + mark.string() + ": " + written.error());
  }
  return {};
}

}  // namespace corvel_dingtalk
