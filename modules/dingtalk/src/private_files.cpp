#include "private_files.hpp"

#include <cstdio>

#include "comms_adapter/files.hpp"
#include "logging.hpp"

namespace corvel_dingtalk {
namespace {

namespace files = comms_adapter::files;

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  return path.string() + std::string(suffix);
}

}  // namespace

void keep_private(const std::filesystem::path& subject, std::initializer_list<std::filesystem::path> paths) {
  std::optional<unsigned> first_change;
  for (const auto& path : paths) {
    auto changed = files::make_private(path);
    if (!changed) {
      log().warn("{} is readable by other accounts and could not be made private: {}", path.string(), changed.error());
    } else if (*changed && !first_change) {
      first_change = *changed;
    }
  }
  if (first_change) {
    log().warn("{} was readable by other accounts (mode {}); changed it to {}", subject.string(),
               octal(*first_change), octal(*first_change & ~077u));
  }
}

std::expected<void, std::string> prepare_journal_file(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto created = files::create_private_directory(path.parent_path()); !created) {
      return std::unexpected("creating " + path.parent_path().string() + ": " + created.error());
    }
  }
  keep_private(path, {path, with_suffix(path, "-wal"), with_suffix(path, "-shm")});
  // A journal that is there is not opened here: closing a descriptor of it would drop every POSIX
  // lock this process holds on it, those of a connection it already has included, and another
  // process would then take itself for the journal's last user and empty its write-ahead log.
  std::error_code error;
  if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::regular) return {};
  if (auto created = files::create_private_file(path); !created) {
    return std::unexpected("creating " + path.string() + ": " + created.error());
  }
  return {};
}

}  // namespace corvel_dingtalk
