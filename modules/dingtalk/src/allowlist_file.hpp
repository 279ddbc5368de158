#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "comms_adapter/files.hpp"
#include "corvel_core/config/senders.hpp"

// The allowlist file, "config/dingtalk-allow.json" under the fleet home. A named robot may have a
// list of its own, "config/dingtalk-allow.{robot}.json": when that file is there (whatever it
// holds), it is the robot's list instead of the fleet's, for reading and for `allow`'s changes.
// Every function without a robot works on the list of the robot CORVEL_DINGTALK_ROBOT names.
//
// Writers replace the file by renaming a complete new one over it, so a reader sees either the
// old list or the new one, never half of either; and they hold an advisory lock on a lock file
// beside it from reading to renaming, so two concurrent changes never lose each other.
namespace corvel_dingtalk {

using corvel_core::config::senders::Allowlist;

std::expected<std::filesystem::path, std::string> allowlist_path();
// The list in effect for `robot` ("" the unnamed one, whose list is always the fleet's).
std::expected<std::filesystem::path, std::string> allowlist_path(std::string_view robot);

// The allowlist; empty when the file is missing or unreadable; an error when there is no fleet
// home or the file exists but does not parse ("{path} is unreadable ({error})").
std::expected<Allowlist, std::string> allowlist_checked();

// For those who must not act on a list they could not read: writers, who would replace it, and
// `inbox`, which would hand out every message unsorted. Like allowlist_checked, but a file that
// exists and cannot be read (cannot be opened, is not a regular file, is not valid UTF-8) is an
// error too ("{path} is unreadable ({reason})").
std::expected<Allowlist, std::string> allowlist_for_update();
std::expected<Allowlist, std::string> allowlist_for_update(std::string_view robot);

// The list for those who only show it: empty, with a logged warning, when the file exists but
// cannot be used, which `fault` then says (it does not parse, cannot be opened, is not a regular
// file or is not valid UTF-8: the reasons allowlist_for_update refuses). A missing file is an
// empty list without a word.
struct LenientAllowlist {
  Allowlist list;
  std::optional<std::string> fault;
};
LenientAllowlist allowlist_and_fault();
LenientAllowlist allowlist_and_fault(std::string_view robot);

// allowlist_and_fault's list.
Allowlist allowlist();

// The warning `allowlist` logs for a loader error: "{error} — refusing everybody".
void warn_refusing_everybody(const std::string& error);

// Writes `list` as the whole file (its JSON and a line feed), creating the directory.
std::expected<void, std::string> write_allowlist(const std::filesystem::path& path, const Allowlist& list);

// Takes the allowlist's write lock, creating the file's directory first.
std::expected<comms_adapter::files::ExclusiveLock, std::string> lock_allowlist(const std::filesystem::path& path);

}  // namespace corvel_dingtalk
