#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "journal/messages.hpp"
#include "journal/sqlite_engine.hpp"
#include "journal/schema.hpp"
#include "journal_columns.hpp"
#include "journal_fixture.hpp"
#include "program.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::open_journal;
using corvel_dingtalk_test::Program;
using corvel_dingtalk_test::store_all;

// The statements of the program before the journal kept a schema version: its whole schema, run
// on every open, and its insert.
constexpr const char* UNVERSIONED_SCHEMA = R"(
CREATE TABLE IF NOT EXISTS messages (
    platform_id TEXT PRIMARY KEY,
    from_id     TEXT NOT NULL,
    display     TEXT,
    is_group    INTEGER NOT NULL DEFAULT 0,
    from_me     INTEGER NOT NULL DEFAULT 0,
    body        TEXT NOT NULL,
    at          INTEGER NOT NULL,
    seen_at     INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_at ON messages(at DESC);
CREATE TABLE IF NOT EXISTS meta (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)";
// Names its eight columns, so it still works once the table has gained nullable ones. OR IGNORE
// turns a repeated platform_id into no row and no error, which is why the test reads the row back
// instead of trusting success alone.
constexpr const char* UNVERSIONED_INSERT =
    "INSERT OR IGNORE INTO messages (platform_id, from_id, display, is_group, from_me, body, at, seen_at)\n"
    "             VALUES ('m2', 'staff2', NULL, 0, 0, 'from the old program', 300, 300)";

using corvel_dingtalk_test::column_of;

// Sorted by name so that the result can be compared with a fixed list; the expected lists must
// therefore stay alphabetical.
std::vector<std::string> tables(sql::Database& journal) {
  return column_of(journal, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
}

class Schema : public testing::Test {
 protected:
  // A journal as the program before versioning left it: one message, a cursor, version 0.
  void write_unversioned_journal() {
    // SQLite creates a missing database file but not its parent directory.
    std::filesystem::create_directories(program_.journal_file().parent_path());
    // Opened with the bare engine, since open_journal would bring the schema up to date at once.
    auto journal = sql::open_sqlite(program_.journal_file(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(journal.has_value());
    ASSERT_TRUE(journal->execute("PRAGMA journal_mode=WAL").has_value());
    ASSERT_TRUE(journal->execute(UNVERSIONED_SCHEMA).has_value());
    // The message insert gives no column list, so it fits only the eight-column table created just
    // above and has to run before any upgrade.
    ASSERT_TRUE(journal->execute("INSERT INTO messages VALUES ('m1', 'staff1', 'Ann', 0, 0, 'before the upgrade', 100, 100);"
                                 "INSERT INTO meta VALUES ('dispatch_cursor', '1')")
                    .has_value());
  }

  // A journal one step ahead of this program, holding a table this program does not know.
  void write_future_journal() {
    // The journal is first stored at the current version, then marked as newer. The order matters,
    // because opening it for writing is refused once the number is raised.
    store_all(program_.journal_file(), {{.platform_id = "m1", .from_id = "staff1", .body = "from the future", .at = 100}});
    auto journal = open_journal(program_.journal_file());
    const std::string ahead = "PRAGMA user_version = " + std::to_string(schema_version() + 1);
    ASSERT_TRUE(journal.execute(ahead.c_str()).has_value());
    ASSERT_TRUE(journal.execute("CREATE TABLE later (x)").has_value());
  }

  // The exact refusal, shared by the library check and the command's standard error. At version 9
  // it says "journal schema 10, this program knows up to 9".
  std::string refusal() const {
    return program_.journal_file().string() + " was written by a newer corvel-dingtalk (journal schema " +
           std::to_string(schema_version() + 1) + ", this program knows up to " + std::to_string(schema_version()) +
           "); refusing to write to it";
  }

  // GoogleTest builds a new fixture for each test, so each one starts with its own Program.
  Program program_;
};

TEST_F(Schema, ANewJournalHasEveryStepAndTheCurrentVersion) {
  auto journal = open_journal(program_.journal_file());
  EXPECT_EQ(tables(journal), (std::vector<std::string>{"attachments", "card_stop_taps", "fetched_files",
                                                       "mentions", "messages", "meta", "open_cards", "question_taps",
                                                       "questions", "quotes", "reactions", "recalls", "reply_routes"}));
  EXPECT_EQ(column_of(journal, "PRAGMA user_version"), std::vector<std::string>{std::to_string(schema_version())});
  // The check above compares the journal with schema_version() itself and would pass for any
  // number. This literal makes a new schema step fail here until the number and the table lists
  // are updated together.
  EXPECT_EQ(schema_version(), 9);
}

TEST_F(Schema, AnUnversionedJournalUpgradesInPlaceAndKeepsItsRowsAndCursor) {
  write_unversioned_journal();
  {
    auto journal = open_journal(program_.journal_file());
    // The same list as for a new journal: upgrading and creating must end with the same tables.
    EXPECT_EQ(tables(journal), (std::vector<std::string>{"attachments", "card_stop_taps", "fetched_files",
                                                         "mentions", "messages", "meta", "open_cards", "question_taps",
                                                         "questions", "quotes", "reactions", "recalls", "reply_routes"}));
    EXPECT_EQ(column_of(journal, "PRAGMA user_version"), std::vector<std::string>{std::to_string(schema_version())});
    EXPECT_EQ(column_of(journal, "SELECT platform_id || ' ' || body FROM messages"),
              std::vector<std::string>{"m1 before the upgrade"});
    // Exactly one row is expected, so the upgrade may neither reset the cursor nor add meta rows
    // of its own.
    EXPECT_EQ(column_of(journal, "SELECT value FROM meta"), std::vector<std::string>{"1"});
  }
  // The old program goes on using the upgraded journal: its schema runs and its insert lands.
  auto old = sql::open_sqlite(program_.journal_file(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(old.has_value());
  // Each statement says IF NOT EXISTS, so on the upgraded journal it leaves the wider tables as
  // they are.
  ASSERT_TRUE(old->execute(UNVERSIONED_SCHEMA).has_value());
  ASSERT_TRUE(old->execute(UNVERSIONED_INSERT).has_value());
  auto listed = program_.run({"recent"});
  EXPECT_EQ(listed.err, "");
  // Oldest first: m1 at 100 comes before m2 at 300. Ann has a display name, while m2 stores NULL
  // there and is shown by its sender id.
  EXPECT_EQ(listed.out, "← Ann: before the upgrade\n← staff2: from the old program\n");
}

TEST_F(Schema, AJournalFromTheFutureIsReadButNeverWritten) {
  write_future_journal();
  auto writer = open_messages(program_.journal_file(), JournalAccess::Write);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error(), refusal());

  auto reader = open_messages(program_.journal_file(), JournalAccess::Read);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(column_of(*reader, "SELECT body FROM messages"), std::vector<std::string>{"from the future"});
  // The reader's connection is itself read-only, so SQLite refuses the delete even when a caller
  // skips the program's own version check.
  EXPECT_EQ(reader->execute("DELETE FROM messages").error(), "attempt to write a readonly database");

  // The verbs: readers list, writers refuse.
  corvel_test::write_file(program_.allowlist_file(), R"({"senders": {"staff1": {"role": "owner"}}})");
  // Plain inbox needs write access and exits 1 with nothing on standard output, while --peek lists
  // the same message from a read-only journal.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"recent"}, 0, "← staff1: from the future\n", ""},
      {{"inbox", "--peek"}, 0, "[owner] staff1: from the future\n", ""},
      {{"inbox"}, 1, "", "corvel-dingtalk: " + refusal() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto outcome = program_.run(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
  // Opened again after all three runs to show that none left a trace: the version is still one
  // ahead, and the refused inbox saved no cursor in meta.
  auto journal = open_messages(program_.journal_file(), JournalAccess::Read);
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(column_of(*journal, "PRAGMA user_version"), std::vector<std::string>{std::to_string(schema_version() + 1)});
  EXPECT_EQ(column_of(*journal, "SELECT count(*) FROM meta"), std::vector<std::string>{"0"});
}

// The program of the schema before robots (version 6) reads a journal the robots' step migrated:
// its statements name their columns, and the new ones are nullable. (Writing it refuses, as
// every program refuses a newer journal.) What it stores is the unnamed robot's.
TEST_F(Schema, TheProgramBeforeRobotsStillReadsAMigratedJournal) {
  {
    auto journal = open_journal(program_.journal_file());
    comms_adapter::Inbound to_ops{.body = comms_adapter::Text{"for ops"}, .from = {.id = "staff1", .display = std::nullopt}, .platform_id = "m1", .at = 100};
    to_ops.robot = "ops";
    to_ops.sender_organisation = "dingcorp";
    ASSERT_TRUE(store_message(journal, to_ops).has_value());
  }
  // The bare engine makes no version check, which lets the older statements run against the
  // migrated file.
  auto old = sql::open_sqlite(program_.journal_file(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(old.has_value());
  // Its insert (as `send` and `listen` wrote it), its inbox's and its recent's selects.
  ASSERT_TRUE(old->execute("INSERT INTO messages (platform_id, from_id, display, is_group, from_me, body, at, seen_at) "
                           "VALUES ('m2', 'staff2', NULL, 0, 0, 'from the old program', 300, 300)")
                  .has_value());
  EXPECT_EQ(column_of(*old, "SELECT rowid || ' ' || from_id || ' ' || body FROM messages WHERE rowid > 0 AND from_me = 0 "
                            "ORDER BY rowid ASC"),
            (std::vector<std::string>{"1 staff1 for ops", "2 staff2 from the old program"}));
  // The left join keeps messages that have no recalls row; the newest comes first, 300 before 100.
  EXPECT_EQ(column_of(*old, "SELECT body FROM messages LEFT JOIN recalls USING (platform_id) ORDER BY messages.at DESC, "
                            "messages.rowid DESC LIMIT 5"),
            (std::vector<std::string>{"from the old program", "for ops"}));
  EXPECT_EQ(column_of(*old, "SELECT COALESCE(robot, '(unnamed)') FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"ops", "(unnamed)"}));
  // Both senders are owners, so the allowlist cannot be why m1 is absent below. It was stored for
  // robot "ops", and an inbox run that names no robot lists only m2, whose robot is NULL.
  corvel_test::write_file(program_.allowlist_file(), R"({"senders": {"staff1": {"role": "owner"}, "staff2": {"role": "owner"}}})");
  EXPECT_EQ(program_.run({"inbox"}).out, "[owner] staff2: from the old program\n");
}

}  // namespace
}  // namespace corvel_dingtalk
