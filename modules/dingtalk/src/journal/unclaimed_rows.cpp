#include "journal/unclaimed_rows.hpp"

#include <utility>

#include "journal/cursor.hpp"
#include "journal/messages.hpp"

namespace corvel_dingtalk {
namespace {

constexpr const char* ANY_PAST_CURSOR = "SELECT EXISTS (SELECT 1 FROM messages WHERE rowid > ?1 AND from_me = 0)";
constexpr const char* ANY_OF_ROBOT_PAST_CURSOR =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE rowid > ?1 AND from_me = 0 AND COALESCE(robot, '') = ?2)";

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
  auto statement = database_->cached(robot_ ? ANY_OF_ROBOT_PAST_CURSOR : ANY_PAST_CURSOR);
  if (!statement) return true;
  sql::Statement& select = **statement;
  if (!select.bind(1, read_cursor(*database_, robot_ ? std::string_view(*robot_) : EVERY_ROBOT))) return true;
  if (robot_ && !select.bind(2, std::string_view(*robot_))) return true;
  auto row = select.step();
  const bool some = !row || !*row || select.column_int64(0) != 0;
  select.reset();  // ends the read, so the connection holds back no checkpoint while it waits
  return some;
}

}  // namespace corvel_dingtalk
