#include "journal/unclaimed_rows.hpp"

#include <utility>

#include "journal/cursor.hpp"
#include "journal/messages.hpp"

namespace corvel_dingtalk {
namespace {

constexpr const char* ANY_PAST_CURSOR = "SELECT EXISTS (SELECT 1 FROM messages WHERE rowid > ?1 AND from_me = 0)";

}  // namespace

bool UnclaimedRows::maybe_some() {
  // A journal moved away or replaced under its name: the connection would go on reading the old file.
  if (database_ && database_->backend() == sql::Backend::SQLite && identity_of(journal_) != opened_) database_.reset();
  if (!database_) {
    if (!messages_exist(journal_)) return false;
    opened_ = identity_of(journal_);
    auto opened = open_messages(journal_, JournalAccess::Read);
    if (!opened) return true;
    database_.emplace(std::move(*opened));
  }
  auto statement = database_->cached(ANY_PAST_CURSOR);
  if (!statement) return true;
  sql::Statement& select = **statement;
  if (!select.bind(1, read_cursor(*database_))) return true;
  auto row = select.step();
  const bool some = !row || !*row || select.column_int64(0) != 0;
  select.reset();  // ends the read, so the connection holds back no checkpoint while it waits
  return some;
}

}  // namespace corvel_dingtalk
