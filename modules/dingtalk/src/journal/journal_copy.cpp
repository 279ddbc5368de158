#include "journal/journal_copy.hpp"

#include <array>
#include <vector>
#include <string_view>
#include <utility>

#include "journal/cursor.hpp"

namespace corvel_dingtalk {
namespace {

enum class Kind { Integer, Text };

struct Column {
  std::string_view name;
  Kind kind;
};

struct Table {
  std::string_view name;
  std::vector<Column> columns;
};

// Every table but the messages and meta, which carry the order and the cursor. The robot's
// reactions are not copied: each is taken back within the listeners' bound, on the file's hosts.
const std::array<Table, 6>& other_tables() {
  static const std::array<Table, 6> tables = {
      Table{"attachments",
            {{"platform_id", Kind::Text}, {"position", Kind::Integer}, {"kind", Kind::Text}, {"name", Kind::Text},
             {"download_code", Kind::Text}}},
      Table{"recalls", {{"platform_id", Kind::Text}, {"at", Kind::Integer}}},
      Table{"quotes",
            {{"platform_id", Kind::Text}, {"quoted_id", Kind::Text}, {"from_id", Kind::Text}, {"display", Kind::Text},
             {"body", Kind::Text}}},
      Table{"mentions", {{"platform_id", Kind::Text}, {"position", Kind::Integer}, {"staff_id", Kind::Text}}},
      Table{"reply_routes", {{"platform_id", Kind::Text}, {"url", Kind::Text}, {"expires_at_ms", Kind::Integer}}},
      Table{"fetched_files",
            {{"directory", Kind::Text}, {"name", Kind::Text}, {"platform_id", Kind::Text}, {"position", Kind::Integer},
             {"bytes", Kind::Integer}, {"sha256", Kind::Text}}},
  };
  return tables;
}

const Table MESSAGES{"messages",
                     {{"platform_id", Kind::Text}, {"from_id", Kind::Text}, {"display", Kind::Text},
                      {"is_group", Kind::Integer}, {"from_me", Kind::Integer}, {"body", Kind::Text},
                      {"at", Kind::Integer}, {"seen_at", Kind::Integer}, {"robot", Kind::Text},
                      {"sender_corp_id", Kind::Text}, {"robot_corp_id", Kind::Text}, {"conversation_id", Kind::Text}}};
constexpr int ROBOT_COLUMN = 8;

std::string column_list(const Table& table) {
  std::string list;
  for (const Column& column : table.columns) list.append(list.empty() ? "" : ", ").append(column.name);
  return list;
}

std::string select_all(const Table& table, std::string_view extra_column, std::string_view order) {
  return "SELECT " + column_list(table) + std::string(extra_column) + " FROM " + std::string(table.name) +
         std::string(order);
}

// INSERT of the table's columns (and `extra_column`, bound last), leaving a row already there as it is.
std::string insert_all(const Table& table, std::string_view extra_column) {
  std::string values;
  const std::size_t count = table.columns.size() + (extra_column.empty() ? 0 : 1);
  for (std::size_t index = 1; index <= count; ++index) values.append(index > 1 ? ", ?" : "?").append(std::to_string(index));
  return "INSERT INTO " + std::string(table.name) + " (" + column_list(table) + std::string(extra_column) +
         ") VALUES (" + values + ") ON CONFLICT DO NOTHING";
}

// Binds the source row's columns, in order, to the insert's first parameters.
std::expected<void, std::string> bind_row(const Table& table, const sql::Statement& from, sql::Statement& into) {
  int index = 0;
  for (const Column& column : table.columns) {
    ++index;
    auto bound = column.kind == Kind::Integer ? into.bind(index, from.column_int64(index - 1))
                                              : into.bind(index, from.column_text(index - 1));
    if (!bound) return bound;
  }
  return {};
}

std::expected<void, std::string> copy_table(const Table& table, sql::Database& file, sql::Database& into) {
  auto select = file.prepare(select_all(table, "", ""));
  if (!select) return std::unexpected("reading " + std::string(table.name) + ": " + select.error());
  auto insert = into.prepare(insert_all(table, ""));
  if (!insert) return std::unexpected("writing " + std::string(table.name) + ": " + insert.error());
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected("reading " + std::string(table.name) + ": " + row.error());
    if (!*row) return {};
    insert->reset();
    auto stored = bind_row(table, *select, *insert);
    if (stored) stored = insert->run();
    if (!stored) return std::unexpected("writing " + std::string(table.name) + ": " + stored.error());
  }
}

constexpr const char* MARK_CLAIMED = "UPDATE messages SET claimed = 1 WHERE platform_id = ?1 AND claimed = 0";

// The messages in the order they arrived, so that the copy's rowids keep it; each one up to its
// robot's cursor claimed, whether the copy adds it or already held it.
std::expected<CopiedMessages, std::string> copy_messages(sql::Database& file, sql::Database& into) {
  const auto cursors = read_cursors(file);
  const auto cursor_of = [&cursors](std::string_view robot) {
    const auto found = cursors.find(robot);
    return found == cursors.end() ? std::int64_t{0} : found->second;
  };
  auto select = file.prepare(select_all(MESSAGES, ", rowid", " ORDER BY rowid"));
  if (!select) return std::unexpected("reading messages: " + select.error());
  auto insert = into.prepare(insert_all(MESSAGES, ", claimed"));
  auto mark = into.prepare(MARK_CLAIMED);
  if (!insert || !mark) return std::unexpected("writing messages: " + (insert ? mark.error() : insert.error()));
  const int rowid_column = static_cast<int>(MESSAGES.columns.size());
  const int claimed_parameter = rowid_column + 1;
  CopiedMessages copied;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected("reading messages: " + row.error());
    if (!*row) return copied;
    const bool handed_out =
        select->column_int64(rowid_column) <= cursor_of(select->column_text(ROBOT_COLUMN).value_or(""));
    insert->reset();
    auto stored = bind_row(MESSAGES, *select, *insert);
    if (stored) stored = insert->bind(claimed_parameter, std::int64_t{handed_out});
    if (stored) stored = insert->run();
    const bool added = stored && into.changes() > 0;
    if (stored && !added && handed_out) {
      mark->reset();
      stored = mark->bind(1, select->column_text(0));
      if (stored) stored = mark->run();
    }
    if (!stored) return std::unexpected("writing messages: " + stored.error());
    ++(added ? copied.added : copied.already_there);
  }
}

}  // namespace

std::expected<CopiedMessages, std::string> copy_journal(sql::Database& file, sql::Database& into) {
  auto reading = sql::Transaction::begin(file, sql::Transaction::Kind::Deferred);
  if (!reading) return std::unexpected("reading: " + reading.error());
  auto writing = sql::Transaction::begin(into, sql::Transaction::Kind::Immediate);
  if (!writing) return std::unexpected("writing: " + writing.error());
  auto copied = copy_messages(file, into);
  if (!copied) return copied;
  for (const Table& table : other_tables()) {
    if (auto done = copy_table(table, file, into); !done) return std::unexpected(std::move(done.error()));
  }
  if (auto committed = writing->commit(); !committed) return std::unexpected("writing: " + committed.error());
  return copied;
}

}  // namespace corvel_dingtalk
