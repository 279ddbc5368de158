#include "allowlist_file.hpp"

#include <optional>
#include <utility>

#include "comms_adapter/files.hpp"
#include "corvel_core/text.hpp"
#include "directories.hpp"
#include "fleet_home.hpp"
#include "logging.hpp"
#include "robot.hpp"

namespace corvel_dingtalk {

std::expected<std::filesystem::path, std::string> allowlist_path(std::string_view robot) {
  auto home = fleet_home();
  if (!home) return std::unexpected(home.error());
  const std::filesystem::path fleet_list = *home / "config" / "dingtalk-allow.json";
  if (robot.empty()) return fleet_list;
  std::filesystem::path own = fleet_list.parent_path() / robot_file_name(fleet_list.filename().string(), robot);
  // Anything in its place (a link, a file that cannot be read) is the robot's, and reading says what is wrong.
  std::error_code failed;
  if (std::filesystem::symlink_status(own, failed).type() != std::filesystem::file_type::not_found) return own;
  return fleet_list;
}

std::expected<std::filesystem::path, std::string> allowlist_path() {
  auto robot = robot_from_environment();
  if (!robot) return std::unexpected(robot.error());
  return allowlist_path(*robot);
}

namespace {

// What reading the allowlist found. `list` is allowlist_checked's answer; `unreadable` says why,
// when the file exists but gave no bytes to parse (it cannot be opened, is not a regular file or
// is not valid UTF-8), in which case `list` is empty: "{path} is unreadable ({reason})".
struct AllowlistReading {
  std::expected<Allowlist, std::string> list;
  std::optional<std::string> unreadable;
};

AllowlistReading read_allowlist(const std::expected<std::filesystem::path, std::string>& path) {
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

std::expected<Allowlist, std::string> allowlist_checked() { return read_allowlist(allowlist_path()).list; }

std::expected<Allowlist, std::string> allowlist_for_update() {
  auto robot = robot_from_environment();
  if (!robot) return std::unexpected(robot.error());
  return allowlist_for_update(*robot);
}

std::expected<Allowlist, std::string> allowlist_for_update(std::string_view robot) {
  AllowlistReading reading = read_allowlist(allowlist_path(robot));
  if (reading.unreadable) return std::unexpected(std::move(*reading.unreadable));
  return std::move(reading.list);
}

LenientAllowlist allowlist_and_fault() {
  auto robot = robot_from_environment();
  if (!robot) return {Allowlist{}, robot.error()};
  return allowlist_and_fault(*robot);
}

LenientAllowlist allowlist_and_fault(std::string_view robot) {
  AllowlistReading reading = read_allowlist(allowlist_path(robot));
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
