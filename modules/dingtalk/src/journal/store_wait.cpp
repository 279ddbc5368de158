#include "journal/store_wait.hpp"

#include "journal/postgres_engine.hpp"

namespace corvel_dingtalk {
namespace {

constexpr auto RECONNECT_PATIENCE = std::chrono::seconds(30);
constexpr auto RECONNECT_RETRY = std::chrono::seconds(1);

// The dropped connection made again; TimedOut or Stopped when the wait's end or a stop request came
// first.
std::expected<StoreWait, std::string> reconnect_while_waiting(sql::Database& database, JournalWatch& watch,
                                                              std::chrono::steady_clock::time_point deadline) {
  const auto patience = std::chrono::steady_clock::now() + RECONNECT_PATIENCE;
  for (;;) {
    auto back = sql::reconnect(database);
    if (back) return StoreWait::Look;
    const auto next = std::chrono::steady_clock::now() + RECONNECT_RETRY;
    if (next >= patience) return std::unexpected("the database connection was lost: " + back.error());
    if (next >= deadline) return StoreWait::TimedOut;
    if (watch.wait_until(next) == JournalWatch::Woken::Stopped) return StoreWait::Stopped;
  }
}

}  // namespace

std::expected<StoreWait, std::string> wait_for_announced_store(sql::Database& database, JournalWatch& watch,
                                                               std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    switch (sql::take_arrivals(database)) {
      case sql::Arrival::Stored: return StoreWait::Look;
      case sql::Arrival::ConnectionLost: return reconnect_while_waiting(database, watch, deadline);
      case sql::Arrival::Nothing:
        switch (watch.wait_until(deadline, sql::notification_socket(database))) {
          case JournalWatch::Woken::Stopped: return StoreWait::Stopped;
          case JournalWatch::Woken::TimedOut: return StoreWait::TimedOut;
          case JournalWatch::Woken::Changed: break;
        }
        break;
    }
  }
}

}  // namespace corvel_dingtalk
