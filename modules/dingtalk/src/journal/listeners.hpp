#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/database.hpp"

// The listeners' heartbeats: every `listen` connected to DingTalk keeps a key of the journal's
// `meta` table, "listener:{host}:{pid}" ("listener:{host}:{pid}/{robot}" for a named robot), whose value is the last time (decimal seconds since the
// epoch) it was connected. Several listeners share one journal, so this is how `status` counts
// them and `service restart` sees a restarted one come back. A listener removes its key when it
// stops cleanly; the key of one that was killed goes stale and no longer counts.
//
// The keys live in the existing table, so a journal with them is the same schema: older programs
// read only the keys they know.
namespace corvel_dingtalk {

// How often a connected listener renews its heartbeat. Each renewal is a commit, which wakes every
// `inbox --wait`, so it is rare.
inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{20};
// A heartbeat at most this old says its listener is connected: three intervals, so a store held
// up by another writer's lock does not count a listener out.
inline constexpr std::chrono::seconds HEARTBEAT_FRESHNESS{60};

// The key of the listener of `robot` ("" for the unnamed one) in the process `pid` of this host,
// or in this process.
std::string listener_key(std::string_view pid, std::string_view robot);
std::string this_listener_key(std::string_view robot);

// The robot whose listener holds `key`: "" for the unnamed one.
std::string_view robot_of_listener(std::string_view key);

// Records that the listener `key` was connected at `at` (seconds since the epoch).
std::expected<void, std::string> write_heartbeat(sql::Database& database, const std::string& key,
                                                 std::int64_t at);

// Removes the listener's key, on a clean stop.
std::expected<void, std::string> remove_heartbeat(sql::Database& database, const std::string& key);

// The keys whose heartbeat is at most HEARTBEAT_FRESHNESS older than `now`, in key order: every
// robot's.
std::expected<std::vector<std::string>, std::string> connected_listeners(sql::Database& database,
                                                                         std::int64_t now);

// The connected listeners of the journal at `path` now: none when there is no journal (nothing
// ever listened), else their keys or why the journal could not be read.
std::optional<std::expected<std::vector<std::string>, std::string>> connected_listeners_at(
    const std::filesystem::path& path);

}  // namespace corvel_dingtalk
