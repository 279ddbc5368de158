#include "journal/journal_changes.hpp"

#include "journal/postgres_engine.hpp"

namespace corvel_dingtalk {

std::expected<bool, std::string> sleep_until_changed(sql::Database& journal, JournalWatch& watch, bool postgres,
                                                     std::chrono::steady_clock::time_point deadline) {
  if (!postgres) return watch.wait_until(deadline) != JournalWatch::Woken::Stopped;
  for (;;) {
    switch (sql::take_arrivals(journal)) {
      case sql::Arrival::Stored: return true;
      case sql::Arrival::ConnectionLost: {
        auto back = sql::reconnect(journal);
        if (!back) return std::unexpected("the database connection was lost: " + back.error());
        return true;
      }
      case sql::Arrival::Nothing: {
        const auto woken = watch.wait_until(deadline, sql::notification_socket(journal));
        if (woken == JournalWatch::Woken::Stopped) return false;
        if (woken == JournalWatch::Woken::TimedOut) return true;
        break;
      }
    }
  }
}

}  // namespace corvel_dingtalk
