#include "ledger.hpp"

#include <sqlite3.h>

#include <map>
#include <memory>

namespace listen_soak {
namespace {

using Rows = JournalRows;

// Rows per platform id, read with a connection of its own, as any other reader of the journal.
std::expected<Rows, std::string> rows_by_platform_id(const std::filesystem::path& journal) {
  Rows rows;
  if (!std::filesystem::exists(journal)) return rows;
  sqlite3* opened = nullptr;
  const int status = sqlite3_open_v2(journal.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> database(opened, sqlite3_close);
  if (status != SQLITE_OK) return std::unexpected("opening " + journal.string() + ": " + sqlite3_errstr(status));
  sqlite3_busy_timeout(database.get(), 5000);
  sqlite3_stmt* prepared = nullptr;
  const char* query = "SELECT platform_id, count(*) FROM messages GROUP BY platform_id";
  if (sqlite3_prepare_v2(database.get(), query, -1, &prepared, nullptr) != SQLITE_OK) {
    return std::unexpected(std::string("reading the journal: ") + sqlite3_errmsg(database.get()));
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(prepared, sqlite3_finalize);
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    rows[id ? id : ""] = static_cast<std::uint64_t>(sqlite3_column_int64(statement.get(), 1));
  }
  if (step != SQLITE_DONE) return std::unexpected(std::string("reading the journal: ") + sqlite3_errmsg(database.get()));
  return rows;
}

std::string describe(const PushRecord& push, const AckRecord& ack) {
  std::string line = push.msg_id;
  line.append(" (frame ").append(push.message_id).append(", pushed ").append(push.time);
  line.append(", acknowledged ").append(ack.time).append(" on connection ").append(std::to_string(ack.connection));
  return line.append(")");
}

}  // namespace

std::expected<Ledger, std::string> reconcile(const StreamRecords& records, const std::filesystem::path& journal) {
  auto rows = rows_by_platform_id(journal);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return reconcile(records, *rows);
}

Ledger reconcile(const StreamRecords& records, const JournalRows& journal_rows) {
  const JournalRows* rows = &journal_rows;
  Ledger ledger;
  for (const auto& [id, count] : *rows) ledger.journal_rows += count;

  std::map<std::string, const PushRecord*> robot_frames;  // frame messageId -> its push
  for (const PushRecord& push : records.pushes()) {
    if (push.kind != "robot") continue;
    robot_frames[push.message_id] = &push;
    ++ledger.pushed;
    if (push.delivered) ++ledger.delivered;
    if (rows->contains(push.msg_id)) ++ledger.journaled;
  }
  for (const AckRecord& ack : records.acks()) {
    auto frame = robot_frames.find(ack.message_id);
    if (ack.code != 200 || frame == robot_frames.end()) continue;
    const PushRecord& push = *frame->second;
    robot_frames.erase(frame);  // a second acknowledgement of the same frame counts once
    ++ledger.acknowledged;
    auto row = rows->find(push.msg_id);
    if (row == rows->end()) ledger.missing.push_back(describe(push, ack));
    if (row != rows->end() && row->second > 1) {
      ledger.duplicated.push_back(describe(push, ack) + " \u00d7" + std::to_string(row->second));
    }
  }
  return ledger;
}

}  // namespace listen_soak
