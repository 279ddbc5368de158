#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "comms_adapter/files.hpp"
#include "corvel_core/config/senders.hpp"

// The allowlist file, "config/dingtalk-allow.json" under the fleet home.
//
// Writers replace the file by renaming a complete new one over it, so a reader sees either the
// old list or the new one, never half of either; and they hold an advisory lock on a lock file
// beside it from reading to renaming, so two concurrent changes never lose each other.
namespace corvel_dingtalk {

using corvel_core::config::senders::Allowlist;

std::expected<std::filesystem::path, std::string> allowlist_path();

// The allowlist; empty when the file is missing or unreadable; an error when there is no fleet
// home or the file exists but does not parse ("{path} is unreadable ({error})").
std::expected<Allowlist, std::string> allowlist_checked();

// For those who must not act on a list they could not read: writers, who would replace it, and
// `inbox`, which would hand out every message unsorted. Like allowlist_checked, but a file that
// exists and cannot be read (cannot be opened, is not a regular file, is not valid UTF-8) is an
// error too ("{path} is unreadable ({reason})").
std::expected<Allowlist, std::string> allowlist_for_update();

// Like allowlist_checked, but an error is logged as a warning and gives an empty list.
Allowlist allowlist();

// The warning `allowlist` logs for a loader error: "{error} — refusing everybody".
void warn_refusing_everybody(const std::string& error);

// Writes `list` as the whole file (its JSON and a line feed), creating the directory.
std::expected<void, std::string> write_allowlist(const std::filesystem::path& path, const Allowlist& list);

// Takes the allowlist's write lock, creating the file's directory first.
std::expected<comms_adapter::files::ExclusiveLock, std::string> lock_allowlist(const std::filesystem::path& path);

}  // namespace corvel_dingtalk
