#include "journal/journal_changes.hpp"

#include "journal/store_wait.hpp"

namespace corvel_dingtalk {

std::expected<bool, std::string> sleep_until_changed(sql::Database& journal, JournalWatch& watch, bool postgres,
                                                     std::chrono::steady_clock::time_point deadline) {
  if (!postgres) return watch.wait_until(deadline) != JournalWatch::Woken::Stopped;
  auto waited = wait_for_announced_store(journal, watch, deadline);
  if (!waited) return std::unexpected(std::move(waited.error()));
  return *waited != StoreWait::Stopped;
}

}  // namespace corvel_dingtalk
