#include "directories.hpp"

#include "comms_adapter/files.hpp"

namespace corvel_dingtalk {

std::expected<void, std::string> create_parent_directories(const std::filesystem::path& file) {
  if (!file.has_parent_path()) return {};
  auto created = comms_adapter::files::create_directories(file.parent_path());
  if (!created) return std::unexpected("creating " + file.parent_path().string() + ": " + created.error());
  return {};
}

}  // namespace corvel_dingtalk
