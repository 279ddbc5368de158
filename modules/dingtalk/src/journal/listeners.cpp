#include "journal/listeners.hpp"

#include <unistd.h>

#include <array>
#include <utility>

#include "clock.hpp"
#include "journal/cursor.hpp"
#include "journal/messages.hpp"

namespace corvel_dingtalk {

std::string listener_key(std::string_view pid, std::string_view robot) {
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  std::string key = "listener:" + std::string(host.data()) + ":" + std::string(pid);
  if (!robot.empty()) key.append("/").append(robot);
  return key;
}

std::string this_listener_key(std::string_view robot) { return listener_key(std::to_string(getpid()), robot); }

// A robot's name holds no '/', and a host name none either.
std::string_view robot_of_listener(std::string_view key) {
  const auto slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(slash + 1);
}

std::expected<void, std::string> write_heartbeat(sql::Database& database, const std::string& key,
                                                 std::int64_t at) {
  auto statement = database.cached(
      "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!statement) return std::unexpected("writing the heartbeat: " + statement.error());
  const std::string value = std::to_string(at);
  for (auto bound : {(*statement)->bind(1, std::string_view(key)), (*statement)->bind(2, std::string_view(value))}) {
    if (!bound) return std::unexpected("writing the heartbeat: " + bound.error());
  }
  auto done = (*statement)->run();
  (*statement)->reset();
  if (!done) return std::unexpected("writing the heartbeat: " + done.error());
  return {};
}

std::expected<void, std::string> remove_heartbeat(sql::Database& database, const std::string& key) {
  auto statement = database.prepare("DELETE FROM meta WHERE key = ?1");
  if (!statement) return std::unexpected("removing the heartbeat: " + statement.error());
  if (auto bound = statement->bind(1, std::string_view(key)); !bound) {
    return std::unexpected("removing the heartbeat: " + bound.error());
  }
  if (auto done = statement->run(); !done) return std::unexpected("removing the heartbeat: " + done.error());
  return {};
}

std::expected<std::vector<std::string>, std::string> connected_listeners(sql::Database& database,
                                                                         std::int64_t now) {
  // The prefix is matched as a range, not with LIKE, whose '_' and '%' a host name could hold.
  auto statement = database.prepare("SELECT key, value FROM meta WHERE key >= 'listener:' AND key < 'listener;'"
                                    " ORDER BY key");
  if (!statement) return std::unexpected("reading the heartbeats: " + statement.error());
  std::vector<std::string> keys;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected("reading the heartbeats: " + row.error());
    if (!*row) return keys;
    // A heartbeat is written like the cursor: decimal text.
    const auto at = parse_cursor(statement->column_text(1).value_or(""));
    if (at && now - *at <= HEARTBEAT_FRESHNESS.count()) keys.push_back(statement->column_text(0).value_or(""));
  }
}

std::optional<std::expected<std::vector<std::string>, std::string>> connected_listeners_at(
    const std::filesystem::path& path) {
  if (!messages_exist(path)) return std::nullopt;
  auto journal = open_messages(path, JournalAccess::Read);
  if (!journal) return std::unexpected(std::move(journal.error()));
  return connected_listeners(*journal, now_secs());
}

}  // namespace corvel_dingtalk
