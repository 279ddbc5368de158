#include "allowlist_file.hpp"

#include <optional>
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

namespace {

// What reading the allowlist found. `list` is allowlist_checked's answer; `unreadable` says why,
// when the file exists but gave no bytes to parse (it cannot be opened, is not a regular file or
// is not valid UTF-8), in which case `list` is empty: "{path} is unreadable ({reason})".
struct AllowlistReading {
  std::expected<Allowlist, std::string> list;
  std::optional<std::string> unreadable;
};

AllowlistReading read_allowlist() {
  auto path = allowlist_path();
  if (!path) return {std::unexpected(path.error()), std::nullopt};
  auto unreadable = [&](const std::string& reason) { return path->string() + " is unreadable (" + reason + ")"; };
  auto text = comms_adapter::files::read_if_present(*path);
  if (!text) return {Allowlist{}, unreadable(text.error())};
  if (!*text) return {Allowlist{}, std::nullopt};
  if (!corvel_core::text::is_valid_utf8(**text)) return {Allowlist{}, unreadable("not valid UTF-8")};
  auto list = Allowlist::parse(**text);
  if (!list) return {std::unexpected(unreadable(list.error())), std::nullopt};
  return {std::move(list), std::nullopt};
}

}  // namespace

std::expected<Allowlist, std::string> allowlist_checked() { return read_allowlist().list; }

std::expected<Allowlist, std::string> allowlist_for_update() {
  AllowlistReading reading = read_allowlist();
  if (reading.unreadable) return std::unexpected(std::move(*reading.unreadable));
  return std::move(reading.list);
}

LenientAllowlist allowlist_and_fault() {
  AllowlistReading reading = read_allowlist();
  std::optional<std::string> fault = reading.list ? std::move(reading.unreadable) : std::move(reading.list.error());
  if (fault) warn_refusing_everybody(*fault);
  return {reading.list ? std::move(*reading.list) : Allowlist{}, std::move(fault)};
}

Allowlist allowlist() { return allowlist_and_fault().list; }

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
