#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "corvel_test/temp_dir.hpp"
#include "journal/cursor.hpp"
#include "journal/messages.hpp"
#include "journal/wal_checkpointer.hpp"
#include "journal_columns.hpp"
#include "journal_fixture.hpp"
#include "program.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::inbound;
using corvel_dingtalk_test::Message;
using corvel_dingtalk_test::open_journal;

// One stored row, every column as text ("NULL" for NULL), in schema order.
std::vector<std::string> row_of(sql::Database& journal, const std::string& platform_id) {
  auto select = journal.prepare(
      "SELECT platform_id, from_id, display, is_group, from_me, body, at, seen_at FROM messages WHERE platform_id = ?1");
  EXPECT_TRUE(select.has_value());
  EXPECT_TRUE(select->bind(1, std::string_view(platform_id)).has_value());
  // No matching row and a failed step both give an empty vector, so callers check the size or use
  // at(), which throws.
  if (!select->step().value_or(false)) return {};
  std::vector<std::string> row;
  // The bound and the indices follow the SELECT list above: body is column 5 and seen_at is the
  // last, 7.
  for (int column = 0; column < 8; ++column) row.push_back(select->column_text(column).value_or("NULL"));
  return row;
}

using corvel_dingtalk_test::column_of;

// A failed query yields no values, so at(0) throws and the test fails instead of reporting a count
// of zero.
std::int64_t row_count(sql::Database& journal) {
  return std::stoll(column_of(journal, "SELECT count(*) FROM messages").at(0));
}

class Journal : public testing::Test {
 protected:
  corvel_test::TempDir fleet_;
  // The two directories above the file do not exist yet, so opening has to create them. The path
  // also equals what messages_path() returns when CORVEL_HOME is this directory. Needs fleet_
  // declared first.
  std::filesystem::path path_ = fleet_ / "var" / "dingtalk" / "messages.db";
};

TEST_F(Journal, OpeningCreatesTheDirectoriesTheSchemaAndWriteAheadLogging) {
  {
    auto journal = open_journal(path_);
    EXPECT_EQ(column_of(journal, "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
              (std::vector<std::string>{"table attachments", "table card_stop_taps",
                                        "table fetched_files", "table mentions", "table messages", "index messages_at",
                                        "index messages_named_robot", "table meta", "table open_cards",
                                        "table question_taps", "table questions", "table quotes", "table reactions",
                                        "index reactions_on", "table recalls", "table reply_routes"}));
    // name, declared type, NOT NULL, default, primary key.
    EXPECT_EQ(column_of(journal, "SELECT name || '|' || type || '|' || \"notnull\" || '|' || ifnull(dflt_value, '-') || '|' || pk "
                                 "FROM pragma_table_info('messages')"),
              (std::vector<std::string>{"platform_id|TEXT|0|-|1", "from_id|TEXT|1|-|0", "display|TEXT|0|-|0",
                                        "is_group|INTEGER|1|0|0", "from_me|INTEGER|1|0|0", "body|TEXT|1|-|0",
                                        "at|INTEGER|1|-|0", "seen_at|INTEGER|1|-|0", "robot|TEXT|0|-|0",
                                        "sender_corp_id|TEXT|0|-|0", "robot_corp_id|TEXT|0|-|0", "conversation_id|TEXT|0|-|0"}));
    EXPECT_EQ(column_of(journal, "SELECT name || '|' || type || '|' || \"notnull\" || '|' || pk FROM pragma_table_info('meta')"),
              (std::vector<std::string>{"key|TEXT|0|1", "value|TEXT|1|0"}));
    EXPECT_EQ(column_of(journal, "SELECT name || '|' || type || '|' || \"notnull\" || '|' || pk FROM pragma_table_info('recalls')"),
              (std::vector<std::string>{"platform_id|TEXT|0|1", "at|INTEGER|1|0"}));
    EXPECT_EQ(column_of(journal, "SELECT name || ' ' || desc FROM pragma_index_xinfo('messages_at') WHERE key"),
              (std::vector<std::string>{"at 1"}));
    ASSERT_TRUE(store_message(journal, inbound({.platform_id = "m1", .from_id = "s1", .body = "hi", .at = 5})));
  }
  auto reopened = open_journal(path_);
  EXPECT_EQ(column_of(reopened, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(row_count(reopened), 1);
}

// The -wal and -shm files outlive the connection, but what was written is in the database file
// itself once the last connection closes: without either file the row is still there.
TEST_F(Journal, ClosingKeepsTheWalFilesEmptiedAndTheRowsInTheDatabase) {
  const std::filesystem::path wal = path_.string() + "-wal";
  const std::filesystem::path shm = path_.string() + "-shm";
  {
    auto journal = open_journal(path_);
    ASSERT_TRUE(store_message(journal, inbound({.platform_id = "m1", .from_id = "s1", .body = "hi", .at = 5})));
    // While the connection is open, the new row's pages are in the -wal file, so it cannot be
    // empty.
    EXPECT_GT(std::filesystem::file_size(wal), 0u);
  }
  // SQLite by default deletes this file when the last connection closes. file_size() throws for a
  // missing file, so this also proves that it was kept.
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_TRUE(std::filesystem::exists(shm));

  // With both side files gone, the reopened journal can find the row in the main database file
  // alone.
  std::filesystem::remove(wal);
  std::filesystem::remove(shm);
  auto reopened = open_journal(path_);
  EXPECT_EQ(row_of(reopened, "m1").at(5), "hi");
}

// A connection that leaves the log's checkpoints to a thread of its own (listen's) still has its
// log copied into the database file and started over, as SQLite's automatic checkpoint would: the
// log stays bounded, however many commits follow without a pause.
TEST_F(Journal, CheckpointsKeptApartStillCopyTheLogIntoTheDatabase) {
  const std::filesystem::path wal = path_.string() + "-wal";
  constexpr int MOST_COMMITS = 5000;  // each over 4 KiB: far past the size that starts a checkpoint
  const std::string body(6000, 'x');
  {
    auto journal = open_journal(path_);
    journal.keep_up_apart();
    const auto empty = std::filesystem::file_size(path_);
    int commits = 0;
    for (; commits < MOST_COMMITS && std::filesystem::file_size(path_) == empty; ++commits) {
      const std::string id = "m" + std::to_string(commits);
      ASSERT_TRUE(store_message(journal, inbound({.platform_id = id, .from_id = "s1", .body = body, .at = 5})));
    }
    ASSERT_LT(commits, MOST_COMMITS) << "nothing was ever checkpointed into the database file";
    // Commits enough to fill the log several times over: it starts over, and grows no further.
    for (int more = 0; more < 4 * commits; ++more) {
      const std::string id = "n" + std::to_string(more);
      ASSERT_TRUE(store_message(journal, inbound({.platform_id = id, .from_id = "s1", .body = body, .at = 5})));
    }
    constexpr std::uintmax_t PAGE_FRAME = 4096 + 24;
    EXPECT_LT(std::filesystem::file_size(wal), (sql::WalCheckpointer::INLINE_AT_PAGES + 100) * PAGE_FRAME);
    EXPECT_EQ(row_count(journal), 5 * commits);
  }
  // The last connection to close still checkpoints and empties the log.
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
}

// A process that opens the journal a second time (a listener's connection for the taps on cards)
// must not drop the locks of the connection it already has: POSIX locks are the process's, and
// closing any descriptor of the file drops them all. Without them, another process closing its
// connection takes itself for the last one and checkpoints and empties the write-ahead log under
// the first connection.
TEST(JournalOpenedTwice, TheFirstConnectionKeepsItsLocks) {
  corvel_dingtalk_test::Program program;
  const auto path = program.journal_file();
  const std::filesystem::path wal = path.string() + "-wal";
  auto first = open_journal(path);
  ASSERT_TRUE(store_message(first, inbound({.platform_id = "m1", .from_id = "s1", .body = "hi", .at = 5})));
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  { auto second = open_journal(path); }
  auto recent = program.run({"recent"});
  ASSERT_EQ(recent.status, 0) << recent.err;
  EXPECT_GT(std::filesystem::file_size(wal), 0u) << "another process took itself for the journal's last user";
  EXPECT_TRUE(store_message(first, inbound({.platform_id = "m2", .from_id = "s1", .body = "again", .at = 6})));
}

// Several processes started together (listeners of one journal, an `inbox` beside them) open a
// journal that does not exist yet: each must find it created, in WAL mode, without a "locked" error.
TEST(JournalOpenedTogether, EveryOpenerSucceedsOnAFreshFile) {
  // The race depends on timing, so one round could pass by luck; each round starts from a new
  // directory with no database in it.
  constexpr int ROUNDS = 20;
  constexpr int OPENERS = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    corvel_test::TempDir fleet;
    const auto path = fleet / "messages.db";
    // Sized before the threads start and written one slot per thread, so it needs no lock; it is
    // read after the joins.
    std::vector<std::string> errors(OPENERS);
    std::vector<std::thread> openers;
    for (int opener = 0; opener < OPENERS; ++opener) {
      // opener is captured by value because the loop changes it while threads run; the other
      // captures outlive the threads, which are joined below.
      openers.emplace_back([&, opener] {
        auto journal = open_messages(path);
        if (!journal) errors[static_cast<std::size_t>(opener)] = journal.error();
      });
    }
    for (auto& opener : openers) opener.join();
    for (const auto& error : errors) ASSERT_EQ(error, "") << "round " << round;
  }
}

TEST_F(Journal, RowsHoldWhatTheMessageSays) {
  // The cases share one journal, so each needs its own platform_id: a repeated one would make
  // store_message return false.
  const struct {
    const char* what;
    Message message;
    std::vector<std::string> row;  // seen_at is checked separately
  } cases[] = {
      {"one-to-one with a display name",
       {.platform_id = "msgA", .from_id = "staff1", .display = "Ann", .body = "héllo\nthere", .at = 1700000000},
       {"msgA", "staff1", "Ann", "0", "0", "héllo\nthere", "1700000000"}},
      {"no display name is NULL",
       {.platform_id = "msgB", .from_id = "staff2", .body = "b", .at = 7},
       {"msgB", "staff2", "NULL", "0", "0", "b", "7"}},
      {"group message",
       {.platform_id = "msgC", .from_id = "cidXYZ:staff3", .display = "Bo", .body = "c", .at = 8, .is_group = true},
       {"msgC", "cidXYZ:staff3", "Bo", "1", "0", "c", "8"}},
      {"sent message",
       {.platform_id = "cidXYZ:q-1", .from_id = "dingrobot", .body = "d", .at = 9, .from_me = true},
       {"cidXYZ:q-1", "dingrobot", "NULL", "0", "1", "d", "9"}},
      {"empty platform id", {.platform_id = "", .from_id = "staff4", .body = "e", .at = 10}, {"", "staff4", "NULL", "0", "0", "e", "10"}},
  };
  auto journal = open_journal(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the store, so that seen_at must lie between this reading and one taken
    // afterwards, whichever second the store falls in.
    const std::int64_t before = now_secs();
    auto stored = store_message(journal, inbound(c.message));
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_TRUE(*stored);
    auto row = row_of(journal, c.message.platform_id);
    // Stops here if the row is missing, since back() on an empty vector is undefined.
    ASSERT_EQ(row.size(), 8u);
    const std::int64_t seen_at = std::stoll(row.back());
    EXPECT_GE(seen_at, before);
    EXPECT_LE(seen_at, now_secs());
    // seen_at is the last column; without it the seven remaining values can be compared with the
    // case.
    row.pop_back();
    EXPECT_EQ(row, c.row);
  }
}

TEST_F(Journal, ASecondMessageWithTheSamePlatformIdChangesNothing) {
  auto journal = open_journal(path_);
  ASSERT_EQ(store_message(journal, inbound({.platform_id = "m1", .from_id = "s1", .body = "first", .at = 1})), true);
  // Holds seen_at too, so the later comparison also shows that a duplicate does not refresh the
  // arrival time.
  const auto first = row_of(journal, "m1");
  // A duplicate is reported as false, not as an error, even though sender, name, body and time all
  // differ.
  EXPECT_EQ(store_message(journal, inbound({.platform_id = "m1", .from_id = "s2", .display = "X", .body = "second", .at = 2})),
            false);
  EXPECT_EQ(row_of(journal, "m1"), first);
  EXPECT_EQ(row_count(journal), 1);
  // Empty ids collide with each other the same way.
  EXPECT_EQ(store_message(journal, inbound({.platform_id = "", .from_id = "s1", .body = "a"})), true);
  EXPECT_EQ(store_message(journal, inbound({.platform_id = "", .from_id = "s1", .body = "b"})), false);
}

TEST_F(Journal, OnlyTextBodiesAreStored) {
  auto journal = open_journal(path_);
  auto message = inbound({.platform_id = "m1", .from_id = "s1", .body = "x", .at = 1});
  // Swaps the body of an otherwise storable message, so the body type alone decides. The refusal
  // is a plain false, not an error.
  message.body = comms_adapter::Template{"greeting", "en", {"Ann"}};
  EXPECT_EQ(store_message(journal, message), false);
  message.body = comms_adapter::Media{std::nullopt, "https://example.invalid/a.png", "image/png"};
  EXPECT_EQ(store_message(journal, message), false);
  EXPECT_EQ(row_count(journal), 0);
}

TEST_F(Journal, OpeningFailsWithTheStepThatFailed) {
  // A regular file stands where a directory is needed, so creating the parent fails before SQLite
  // is reached.
  corvel_test::write_file(fleet_ / "plain-file", "");
  const auto blocked = fleet_ / "plain-file" / "dingtalk" / "messages.db";
  auto created = open_messages(blocked);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "creating " + blocked.parent_path().string() + ": Not a directory");

  // Here the parent exists and creating it succeeds, but the path itself is a directory, so the
  // failure comes from SQLite's open.
  std::filesystem::create_directories(fleet_ / "a-directory");
  auto opened = open_messages(fleet_ / "a-directory");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "opening " + (fleet_ / "a-directory").string() + ": unable to open database file");
}

// Sets or unsets one environment variable for the life of the object.
class ScopedVariable {
 public:
  // Keeps the name pointer without copying the text, so the name must outlive the object; a string
  // literal does. An empty value unsets the variable.
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string at once, because the setenv or unsetenv below may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) setenv(name, value->c_str(), 1); else unsetenv(name);
  }
  ~ScopedVariable() {
    // An empty previous_ means the variable was not set before, so it is removed again rather than
    // left as an empty string.
    if (previous_) setenv(name_, previous_->c_str(), 1); else unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly over a newer value.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST_F(Journal, MessagesPathIsUnderTheFleetHome) {
  {
    // The inner scope restores CORVEL_HOME before the second half unsets it.
    ScopedVariable fleet("CORVEL_HOME", fleet_.path().string());
    EXPECT_EQ(messages_path(), path_);
  }
  ScopedVariable fleet("CORVEL_HOME", std::nullopt);
  ScopedVariable home("HOME", std::nullopt);
  EXPECT_EQ(messages_path(), std::unexpected("no $CORVEL_HOME and no $HOME — set one; refusing to guess a fleet home"));
}

// Accepts one optional sign followed by digits and nothing else: "007" is 7, while "+-1", "1 " and
// "1e3" give none. Both ends of the range parse, and 9223372036854775808, one above the maximum,
// gives none instead of wrapping or clamping.
TEST(DispatchCursor, DecimalTextWithinSixtyFourBits) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0}, {"42", 42}, {"+42", 42}, {"-42", -42}, {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"+-1", std::nullopt}, {"--1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cursor(c.text), c.value);
  }
}

}  // namespace
}  // namespace corvel_dingtalk
