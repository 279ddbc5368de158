#include "verbs/inbox.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "allowlist_file.hpp"
#include "args.hpp"
#include "json_output.hpp"
#include "journal/attachments.hpp"
#include "journal/cursor.hpp"
#include "journal/messages.hpp"
#include "standard_output.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_core::config::senders::Role;

struct Row {
  std::int64_t rowid = 0;
  std::string platform_id;
  std::string from_id;
  std::optional<std::string> display;
  std::string body;
  std::int64_t at = 0;
  bool is_group = false;
  std::vector<StoredAttachment> attachments{};
};

std::expected<std::vector<Row>, std::string> received_after(sqlite::Database& database, std::int64_t cursor) {
  auto statement = database.prepare(
      "SELECT rowid, from_id, display, body, at, is_group, platform_id FROM messages\n"
      "             WHERE rowid > ?1 AND from_me = 0 ORDER BY rowid ASC");
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind(1, cursor); !bound) return std::unexpected(std::move(bound.error()));
  std::vector<Row> rows;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    Row row{.rowid = statement->column_int64(0),
            .platform_id = statement->column_text(6).value_or(""),
            .from_id = statement->column_text(1).value_or(""),
            .display = statement->column_text(2),
            .body = statement->column_text(3).value_or(""),
            .at = statement->column_int64(4),
            .is_group = statement->column_int64(5) != 0};
    auto attachments = attachments_of(database, row.platform_id);
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    row.attachments = std::move(*attachments);
    rows.push_back(std::move(row));
  }
}

// The staff id inside a sender id: a group sender is "{conversation}:{staff id}".
std::string_view staff_id(std::string_view from_id) {
  const auto colon = from_id.rfind(':');
  return colon == std::string_view::npos ? from_id : from_id.substr(colon + 1);
}

std::string json_record_line(const Row& row, Role role) {
  OrderedJson record;
  record["from"] = row.from_id;
  record["display"] = string_or_null(row.display);
  record["body"] = row.body;
  record["at"] = row.at;
  record["group"] = row.is_group;
  record["role"] = role.name();
  record["may_inject"] = role.may_inject();
  record["may_command_fleet"] = role.may_command_fleet();
  record["provenance"] = corvel_core::config::senders::banner(role, "dingtalk", staff_id(row.from_id), row.display);
  if (!row.attachments.empty()) append_attachment_keys(record, row.platform_id, row.attachments);
  return json_line(record);
}

std::string text_line(const Row& row, Role role) {
  std::string line = "[";
  line.append(role.name()).append("] ").append(row.display.value_or(row.from_id)).append(": ");
  return line.append(row.body).append("\n");
}

}  // namespace

VerbResult inbox_verb(const Args& args) {
  const bool json = has_flag(args, "--json");
  const bool peek = has_flag(args, "--peek");
  const bool all_roles = has_flag(args, "--all-roles");

  auto path = messages_path();
  if (!path) return std::unexpected(std::move(path.error()));
  if (!messages_exist(*path)) return 0;
  auto database = open_messages(*path, peek ? JournalAccess::Read : JournalAccess::Write);
  if (!database) return std::unexpected(std::move(database.error()));
  // Loaded before the claim begins, so the journal's write lock is never held over file reads.
  const auto senders = allowlist_checked();
  if (!senders) return std::unexpected(senders.error() + " — refusing to drain; fix the file and re-poll");

  // A peek claims nothing and so takes no write lock; its transaction only keeps the cursor and
  // the rows from one snapshot.
  auto claim = sqlite::Transaction::begin(
      *database, peek ? sqlite::Transaction::Kind::Deferred : sqlite::Transaction::Kind::Immediate);
  if (!claim) return std::unexpected("reading: " + claim.error());
  const std::int64_t cursor = read_cursor(*database);
  auto rows = received_after(*database, cursor);
  if (!rows) return std::unexpected("reading: " + rows.error());

  std::int64_t handed_out = cursor;
  std::string lines;
  for (const Row& row : *rows) {
    handed_out = std::max(handed_out, row.rowid);
    const auto role = senders->role_of(row.from_id);
    if (!role || !(all_roles || role->may_inject())) continue;
    lines += json ? json_record_line(row, *role) : text_line(row, *role);
  }
  // Undelivered lines must not count as handed out: a failed write rolls the claim back.
  if (auto written = write_standard_output(lines); !written) return std::unexpected(std::move(written.error()));
  if (!peek && handed_out > cursor) {
    if (auto advanced = write_cursor(*database, handed_out); !advanced) {
      return std::unexpected("advancing the cursor: " + advanced.error());
    }
  }
  if (auto committed = claim->commit(); !committed) return std::unexpected("advancing the cursor: " + committed.error());
  return 0;
}

}  // namespace corvel_dingtalk
