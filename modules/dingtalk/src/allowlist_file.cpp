#include "allowlist_file.hpp"

#include <utility>

#include "comms_adapter/files.hpp"
#include "corvel_core/text.hpp"
#include "directories.hpp"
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
  auto text = comms_adapter::files::read(*path);
  if (!text || !corvel_core::text::is_valid_utf8(*text)) return Allowlist{};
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
  if (auto created = create_parent_directories(path); !created) return created;
  auto replaced = comms_adapter::files::replace(path, list.to_json() + "\n");
  if (!replaced) return std::unexpected("writing " + path.string() + ": " + replaced.error());
  return {};
}

std::expected<comms_adapter::files::ExclusiveLock, std::string> lock_allowlist(const std::filesystem::path& path) {
  if (auto created = create_parent_directories(path); !created) return std::unexpected(created.error());
  auto lock_file = comms_adapter::files::lock_file_for(path);
  auto lock = comms_adapter::files::ExclusiveLock::acquire(lock_file);
  if (!lock) return std::unexpected("locking " + lock_file.string() + ": " + lock.error());
  return lock;
}

}  // namespace corvel_dingtalk
