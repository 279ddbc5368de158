#include "verbs/inbox.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "allowlist_file.hpp"
#include "args.hpp"
#include "comms_adapter/files.hpp"
#include "json_output.hpp"
#include "journal/attachments.hpp"
#include "journal/cursor.hpp"
#include "journal/journal_watch.hpp"
#include "journal/message_extras.hpp"
#include "journal/messages.hpp"
#include "journal/references.hpp"
#include "journal/unclaimed_rows.hpp"
#include "pane_text.hpp"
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
  References references{};
};

// How long a claim waits for another run's; a run whose reader has stopped reading can hold it.
constexpr auto CLAIM_PATIENCE = std::chrono::seconds(5);
// `--wait` without a number, and the longest wait it takes.
constexpr auto DEFAULT_WAIT = std::chrono::seconds(60);
constexpr auto MAX_WAIT = std::chrono::seconds(86'400);
// How often `--wait` asks a PostgreSQL journal whether something came.
constexpr auto POSTGRES_POLL = std::chrono::milliseconds(250);

// SQLite: what arrived after the cursor. PostgreSQL: what no run has claimed, each row locked for
// this run until it ends, and what another run holds skipped (that run hands it out).
constexpr const char* AFTER_CURSOR = "rowid > ?1";
constexpr const char* UNCLAIMED = "claimed = 0";
constexpr const char* CLAIM_UNCLAIMED = " FOR UPDATE SKIP LOCKED";
constexpr const char* MARK_CLAIMED = "UPDATE messages SET claimed = 1 WHERE rowid = ANY(CAST(?1 AS BIGINT[]))";

// The received rows that `which` (AFTER_CURSOR or UNCLAIMED) picks, in order of arrival.
std::string received_rows(const char* which) {
  return std::string("SELECT rowid, from_id, display, body, at, is_group, platform_id,\n       ") + EXTRA_COLUMNS +
         "\n  FROM messages WHERE " + which + " AND from_me = 0 ORDER BY rowid ASC";
}

// The rows a prepared and bound SELECT of received_rows() gives, with what each refers to.
std::expected<std::vector<Row>, std::string> rows_of(sql::Database& database, sql::Statement& statement) {
  std::vector<Row> rows;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    Row row{.rowid = statement.column_int64(0),
            .platform_id = statement.column_text(6).value_or(""),
            .from_id = statement.column_text(1).value_or(""),
            .display = statement.column_text(2),
            .body = statement.column_text(3).value_or(""),
            .at = statement.column_int64(4),
            .is_group = statement.column_int64(5) != 0};
    auto extras = extras_of(database, statement, 7, row.platform_id);
    if (!extras) return std::unexpected(std::move(extras.error()));
    row.attachments = std::move(extras->attachments);
    row.references = std::move(extras->references);
    rows.push_back(std::move(row));
  }
}

std::expected<std::vector<Row>, std::string> received_after(sql::Database& database, std::int64_t cursor) {
  auto statement = database.prepare(received_rows(AFTER_CURSOR));
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind(1, cursor); !bound) return std::unexpected(std::move(bound.error()));
  return rows_of(database, *statement);
}

// The staff id inside a sender id: a group sender is "{conversation}:{staff id}".
std::string_view staff_id(std::string_view from_id) {
  const auto colon = from_id.rfind(':');
  return colon == std::string_view::npos ? from_id : from_id.substr(colon + 1);
}

// The cursor and the rows after it, from one snapshot of the journal.
struct Snapshot {
  std::int64_t cursor = 0;
  std::vector<Row> rows;
};

std::expected<Snapshot, std::string> read_snapshot(sql::Database& database) {
  auto reading = sql::Transaction::begin(database, sql::Transaction::Kind::Deferred);
  if (!reading) return std::unexpected(std::move(reading.error()));
  Snapshot snapshot{.cursor = read_cursor(database), .rows = {}};
  auto rows = received_after(database, snapshot.cursor);
  if (!rows) return std::unexpected(std::move(rows.error()));
  snapshot.rows = std::move(*rows);
  if (auto ended = reading->commit(); !ended) return std::unexpected(std::move(ended.error()));
  return snapshot;
}

// Beside the journal, hidden like the allowlist's lock file.
std::filesystem::path inbox_lock_file(const std::filesystem::path& journal) {
  return journal.parent_path() / ".inbox.lock";
}

std::string claim_failure(const std::string& error) {
  if (error == comms_adapter::files::ExclusiveLock::LOCK_TIMED_OUT) {
    return "another inbox run is still handing out messages (waited " + std::to_string(CLAIM_PATIENCE.count()) +
           " s); try again";
  }
  return "locking the inbox: " + error;
}

std::string json_record_line(const Row& row, Role role, bool ids) {
  OrderedJson record = received_record(row.from_id, row.display, row.body, row.at, row.is_group);
  record["role"] = role.name();
  record["may_inject"] = role.may_inject();
  record["may_command_fleet"] = role.may_command_fleet();
  record["provenance"] = corvel_core::config::senders::banner(role, "dingtalk", staff_id(row.from_id), row.display);
  if (!row.attachments.empty()) {
    append_attachment_keys(record, row.platform_id, row.attachments);
  } else if (ids) {
    record["id"] = row.platform_id;
  }
  append_reference_keys(record, row.references);
  return json_line(record);
}

std::string text_line(const Row& row, Role role) {
  std::string line = row.references.reply_to ? quote_line(*row.references.reply_to) : "";
  line += "[";
  line.append(role.name()).append("] ").append(pane_name(row.display.value_or(row.from_id))).append(": ");
  return line.append(pane_body(row.body)).append("\n");
}

// The choices of one run.
struct Options {
  bool json = false;
  bool peek = false;
  bool all_roles = false;
  bool ids = false;  // every JSON record carries its message's id
};

// The lines for `rows` that the allowlist lets through, how many, and where each message's begins.
struct Lines {
  std::string text;
  std::size_t count = 0;
  std::vector<std::size_t> starts;
};

Lines lines_for(const std::vector<Row>& rows, const Allowlist& senders,
                const Options& options) {
  Lines lines;
  for (const Row& row : rows) {
    const auto role = senders.role_of(row.from_id);
    if (!role || !(options.all_roles || role->may_inject())) continue;
    lines.starts.push_back(lines.text.size());
    lines.text += options.json ? json_record_line(row, *role, options.ids) : text_line(row, *role);
    ++lines.count;
  }
  return lines;
}

// Prints `lines`; a failure part-way says how many of the messages were printed (wholly or in
// part), which the caller has not yet marked handed out, so they come again.
std::expected<void, std::string> print_lines(const Lines& lines) {
  auto written = write_all_standard_output(lines.text);
  if (written) return {};
  const auto printed = std::ranges::count_if(lines.starts, [&](std::size_t start) { return start < written.error().written; });
  return std::unexpected(not_handed_out(std::move(written.error().error), static_cast<std::size_t>(printed)));
}

// SQLite: a claim serialises with other claims only: held from reading the cursor to advancing it,
// a lock file (not the journal's write lock) keeps overlapping runs from handing out a row twice,
// so a reader that is slow to take the output holds up no writer. A peek claims nothing.
std::expected<std::size_t, std::string> drain_past_cursor(const std::filesystem::path& path, sql::Database& database,
                                                          const Allowlist& senders,
                                                          const Options& options) {
  std::optional<comms_adapter::files::ExclusiveLock> claim;
  if (!options.peek) {
    auto lock = comms_adapter::files::ExclusiveLock::acquire_within(inbox_lock_file(path), CLAIM_PATIENCE);
    if (!lock) return std::unexpected(claim_failure(lock.error()));
    claim.emplace(std::move(*lock));
  }

  auto snapshot = read_snapshot(database);
  if (!snapshot) return std::unexpected("reading: " + snapshot.error());
  std::int64_t handed_out = snapshot->cursor;
  for (const Row& row : snapshot->rows) handed_out = std::max(handed_out, row.rowid);
  const Lines lines = lines_for(snapshot->rows, senders, options);
  // Undelivered lines must not count as handed out: the cursor moves only after the flush.
  if (auto printed = print_lines(lines); !printed) return std::unexpected(std::move(printed.error()));
  if (!options.peek && handed_out > snapshot->cursor) {
    if (auto advanced = advance_cursor(database, handed_out, lines.count); !advanced) {
      return std::unexpected(std::move(advanced.error()));
    }
  }
  return lines.count;
}

// "{a,b,c}": the rowids as one PostgreSQL array parameter.
std::string rowid_array(const std::vector<Row>& rows) {
  std::string array = "{";
  for (const Row& row : rows) array.append(array.size() > 1 ? "," : "").append(std::to_string(row.rowid));
  return array + "}";
}

// PostgreSQL: listeners on several hosts commit out of rowid order, so a position would skip a row
// committed late; each run claims rows instead. The rows stay locked by this run's transaction
// while it prints them, and are marked claimed only after the flush; a concurrent run skips them.
std::expected<std::size_t, std::string> drain_unclaimed(sql::Database& database,
                                                        const Allowlist& senders,
                                                        const Options& options) {
  auto transaction = sql::Transaction::begin(database, sql::Transaction::Kind::Deferred);
  if (!transaction) return std::unexpected("reading: " + transaction.error());
  const std::string select = received_rows(UNCLAIMED) + (options.peek ? "" : CLAIM_UNCLAIMED);
  auto statement = database.prepare(select);
  if (!statement) return std::unexpected("reading: " + statement.error());
  auto rows = rows_of(database, *statement);
  if (!rows) return std::unexpected("reading: " + rows.error());
  const Lines lines = lines_for(*rows, senders, options);
  if (auto printed = print_lines(lines); !printed) return std::unexpected(std::move(printed.error()));
  if (options.peek || rows->empty()) return lines.count;
  auto mark = database.prepare(MARK_CLAIMED);
  std::expected<void, std::string> marked = mark ? mark->bind(1, std::string_view(rowid_array(*rows)))
                                                 : std::unexpected(std::move(mark.error()));
  if (marked) marked = mark->run();
  if (marked) marked = transaction->commit();
  if (!marked) return std::unexpected(not_handed_out("marking messages handed out: " + marked.error(), lines.count));
  return lines.count;
}

// Hands out what is new once; how many lines it printed.
std::expected<std::size_t, std::string> drain(const std::filesystem::path& path, const Options& options) {
  if (!messages_exist(path)) return 0;
  auto database = open_messages(path, options.peek ? JournalAccess::Read : JournalAccess::Write);
  if (!database) return std::unexpected(std::move(database.error()));
  // A list that exists but cannot be read would consume every new row unseen, like one that does
  // not parse; a missing list is empty, and every row is consumed and none emitted.
  const auto senders = allowlist_for_update();
  if (!senders) return std::unexpected(senders.error() + " \u2014 refusing to drain; fix the file and re-poll");
  if (database->backend() == sql::Backend::PostgreSQL) return drain_unclaimed(*database, *senders, options);
  return drain_past_cursor(path, *database, *senders, options);
}

// `--wait [SECONDS]`: how long a run with nothing to hand out waits for more; none without it.
std::expected<std::optional<std::chrono::seconds>, std::string> wait_of(const Args& args) {
  if (!has_flag(args, "--wait")) return std::nullopt;
  const auto given = flag_value(args, "--wait");
  if (!given) return DEFAULT_WAIT;
  std::uint64_t seconds = 0;
  const auto* end = given->data() + given->size();
  if (given->empty() || std::from_chars(given->data(), end, seconds).ptr != end || seconds > MAX_WAIT.count()) {
    return std::unexpected("inbox: --wait takes a number of seconds from 0 to " + std::to_string(MAX_WAIT.count()));
  }
  return std::chrono::seconds(seconds);
}

// Drains, and while that printed nothing, sleeps until the journal changes and drains again, for
// at most `wait`. A stop request ends the wait with nothing claimed.
VerbResult drain_or_wait(const std::filesystem::path& path, const Options& options, std::chrono::seconds wait) {
  // The journal's directory is watched, so it must be there before `listen` first makes the journal.
  if (auto created = comms_adapter::files::create_private_directory(path.parent_path()); !created) {
    return std::unexpected("creating " + path.parent_path().string() + ": " + created.error());
  }
  // Opened before the first read, so that what is committed between a read and the wait wakes it.
  auto watch = JournalWatch::open(path);
  if (!watch) return std::unexpected(watch.error());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  UnclaimedRows unclaimed(path);
  const auto postgres = postgres_journal();
  const bool polled = postgres && *postgres;
  for (;;) {
    auto printed = drain(path, options);
    if (!printed) return std::unexpected(std::move(printed.error()));
    if (*printed > 0) return 0;
    do {
      // A PostgreSQL journal changes on another host as well: it is asked again every so often.
      const auto until = polled ? std::min(deadline, std::chrono::steady_clock::now() + POSTGRES_POLL) : deadline;
      const auto woken = watch->wait_until(until);
      if (woken == JournalWatch::Woken::Stopped) return 0;
      // A last look at the deadline, for anything the watch could not see (a journal moved meanwhile).
      if (woken == JournalWatch::Woken::TimedOut && until == deadline) {
        auto last = drain(path, options);
        if (!last) return std::unexpected(std::move(last.error()));
        return 0;
      }
    } while (!unclaimed.maybe_some());
  }
}

}  // namespace

VerbResult inbox_verb(const Args& args) {
  const Options options{.json = has_flag(args, "--json"),
                        .peek = has_flag(args, "--peek"),
                        .all_roles = has_flag(args, "--all-roles"),
                        .ids = has_flag(args, "--ids")};
  const auto wait = wait_of(args);
  if (!wait) return std::unexpected(wait.error());
  auto path = messages_path();
  if (!path) return std::unexpected(std::move(path.error()));
  if (*wait) return drain_or_wait(*path, options, **wait);
  auto printed = drain(*path, options);
  if (!printed) return std::unexpected(std::move(printed.error()));
  return 0;
}

}  // namespace corvel_dingtalk
