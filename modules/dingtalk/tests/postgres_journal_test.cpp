#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "journal/messages.hpp"
#include "journal_verbs.hpp"
#include "line_tally.hpp"
#include "listen_fixture.hpp"
#include "postgres_database.hpp"

// The journal in a real PostgreSQL server (a throw-away cluster the tests start): listeners on
// several hosts share it, `inbox` hands each message out once across hosts, and every verb says
// what it says on the SQLite file.
namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::SandboxProgram;
using corvel_dingtalk_test::Tokens;
using corvel_dingtalk_test::tally;
using Json = nlohmann::json;

constexpr const char* OWNER = corvel_dingtalk_test::JOURNAL_OWNER;
using corvel_dingtalk_test::spilled;

class PostgresJournal : public testing::Test {
 protected:
  void SetUp() override {
    uri_ = corvel_dingtalk_test::create_test_database();
    corvel_dingtalk_test::use_postgres_journal(program_, uri_);
    ASSERT_EQ(program_.run({"allow", "add", OWNER, "--role", "owner"}).status, 0);
  }
  void TearDown() override { expect_no_secret_leaked(program_, tokens_); }

  static corvel_test::PostgresServer& server() { return corvel_dingtalk_test::postgres_server(); }
  sql::Database connect() const { return corvel_dingtalk_test::connect_to_journal(uri_); }

  // Whether the server takes new sessions for the test's database; sessions already made go on.
  void admit_new_sessions(bool admitted) const {
    auto maintenance = sql::open_postgres(uri_.substr(0, uri_.rfind('/') + 1) + "postgres", 10);
    ASSERT_TRUE(maintenance.has_value()) << maintenance.error();
    const std::string name = uri_.substr(uri_.rfind('/') + 1);
    const std::string alter = "ALTER DATABASE " + name + " ALLOW_CONNECTIONS " + (admitted ? "true" : "false");
    auto altered = maintenance->execute(alter.c_str());
    ASSERT_TRUE(altered.has_value()) << altered.error();
  }

  // A message from the owner, as a listener on another host stores it.
  void store_from_another_host(const std::string& id, const std::string& body) const {
    auto other_host = connect();
    auto stored = store_message(other_host, comms_adapter::Inbound{.body = comms_adapter::Text{body},
                                                                   .from = {.id = OWNER, .display = "Ann"},
                                                                   .platform_id = id,
                                                                   .at = 1700000000});
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }

  std::filesystem::path relay_sockets() const { return program_.fleet / "var" / "dingtalk" / "relay"; }

  std::int64_t rows() const {
    auto database = connect();
    return rows_in(database);
  }

  static std::int64_t rows_in(sql::Database& database) {
    auto count = database.prepare("SELECT count(*) FROM messages");
    if (!count || !count->step().value_or(false)) return -1;
    return count->column_int64(0);
  }

  // Asked on `database`, or on a new connection each time.
  bool wait_for_rows(std::int64_t count, sql::Database* database = nullptr) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if ((database != nullptr ? rows_in(*database) : rows()) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  corvel_test::Child start_listen() { return corvel_test::Child(program_.invocation({"listen"})); }

  corvel_test::Outcome stop(corvel_test::Child& child) {
    kill(child.pid(), SIGTERM);
    return program_.record(child.wait());
  }

  void push(int first, int count) { corvel_dingtalk_test::push_messages(program_, first, count); }
  static std::map<std::string, int> handed_out(int count, int first = 0) {
    return corvel_dingtalk_test::each_message_once(count, first);
  }

  SandboxProgram program_;
  std::string uri_;
  // Whether the test's runs called DingTalk, so that there are access tokens to look for.
  Tokens tokens_ = Tokens::issued;
};

TEST_F(PostgresJournal, TwoListenersShareThePushesAndOneKilledAndRestartedLosesNothing) {
  constexpr int BATCH = 30;
  auto first = start_listen();
  auto second = start_listen();
  ASSERT_TRUE(program_.sandbox.wait_for_connections(2));
  push(0, BATCH);
  ASSERT_TRUE(wait_for_rows(BATCH));

  kill(first.pid(), SIGKILL);
  (void)first.wait();
  push(BATCH, BATCH);
  auto restarted = start_listen();
  ASSERT_TRUE(wait_for_rows(2 * BATCH));
  ASSERT_TRUE(program_.sandbox.wait_for("stream/connections",
                                        [](const std::string& body) { return Json::parse(body)["open"] == 2; }));
  push(2 * BATCH, BATCH);
  ASSERT_TRUE(wait_for_rows(3 * BATCH));

  // Two `inbox` runs at once, as on two hosts: every message once between them.
  corvel_test::Child one(program_.invocation({"inbox"})), other(program_.invocation({"inbox"}));
  EXPECT_EQ(tally({program_.record(one.wait()).out, program_.record(other.wait()).out}), handed_out(3 * BATCH));
  EXPECT_EQ(program_.run({"inbox"}).out, "");

  for (auto* child : {&second, &restarted}) {
    auto stopped = stop(*child);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
  }
  EXPECT_EQ(rows(), 3 * BATCH);
}

// A listener's transaction can commit after a later one of another listener: the row with the
// lower id arrives last, and is still handed out (a position past the higher id would skip it).
TEST_F(PostgresJournal, InboxHandsOutARowCommittedOutOfIdOrder) {
  tokens_ = Tokens::none;
  auto early = connect();
  auto late = connect();
  const auto message = [](const std::string& id, const std::string& body) {
    return comms_adapter::Inbound{
        .body = comms_adapter::Text{body}, .from = {.id = OWNER, .display = "Ann"}, .platform_id = id, .at = 1700000000};
  };
  ASSERT_TRUE(late.execute("BEGIN").has_value());
  auto stored_low = store_message(late, message("low", "committed last"));
  ASSERT_TRUE(stored_low.has_value()) << stored_low.error();
  ASSERT_TRUE(store_message(early, message("high", "committed first")).has_value());

  EXPECT_EQ(program_.run({"inbox"}).out, "[owner] Ann: committed first\n");
  ASSERT_TRUE(late.execute("COMMIT").has_value());
  EXPECT_EQ(program_.run({"inbox"}).out, "[owner] Ann: committed last\n");
  EXPECT_EQ(program_.run({"inbox"}).out, "");
}

// Another host's listener commits: a waiting `inbox` sees it without any file to watch.
TEST_F(PostgresJournal, InboxWaitWakesForARowAnotherHostCommitted) {
  tokens_ = Tokens::none;
  corvel_test::Child waiting(program_.invocation({"inbox", "--wait", "60"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  store_from_another_host("afar", "from afar");
  auto woken = program_.record(waiting.wait());
  EXPECT_EQ(woken.status, 0) << woken.err;
  EXPECT_EQ(woken.out, "[owner] Ann: from afar\n");
}

// The database goes away under a running listener and comes back: what arrived meanwhile is held,
// unacknowledged, and stored once the database is back.
TEST_F(PostgresJournal, AListenerRidesOutTheDatabaseStoppingAndStarting) {
  auto listen = start_listen();
  ASSERT_TRUE(program_.sandbox.wait_for_connections(1));
  push(0, 5);
  ASSERT_TRUE(wait_for_rows(5));

  ASSERT_TRUE(server().stop().has_value());
  push(5, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(server().restart().has_value());
  ASSERT_TRUE(wait_for_rows(10));

  auto stopped = stop(listen);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(tally({program_.run({"inbox"}).out}), handed_out(10));
}

// Runs on a listener's host go through its relay, on connections it made before: with the server
// taking no new sessions, they still hand out every message once, and a run that cannot write what
// it printed claims nothing. A run that names the database otherwise is not the relay's.
TEST_F(PostgresJournal, RunsBesideAListenerBorrowItsConnections) {
  auto listen = start_listen();
  ASSERT_TRUE(program_.sandbox.wait_for_connections(1));
  push(0, 3);
  ASSERT_TRUE(wait_for_rows(3));
  EXPECT_EQ(tally({program_.run({"inbox", "--peek"}).out}), handed_out(3));  // the relay connects once

  auto watcher = connect();
  admit_new_sessions(false);
  auto unwritten = program_.invocation({});
  unwritten.args = {"-c", "exec \"$0\" inbox > /dev/full", unwritten.program.string()};
  unwritten.program = "/bin/sh";
  auto failed = program_.record(corvel_test::run(unwritten));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "corvel-dingtalk: writing to standard output: No space left on device\n");
  EXPECT_EQ(tally({program_.run({"inbox"}).out}), handed_out(3));
  EXPECT_EQ(program_.run({"inbox"}).out, "");
  push(3, 2);
  ASSERT_TRUE(wait_for_rows(5, &watcher));  // stored on the listener's own connection
  EXPECT_EQ(tally({program_.run({"inbox"}).out}), handed_out(2, 3));

  program_.env["CORVEL_DINGTALK_JOURNAL"] = uri_ + "?application_name=elsewhere";
  auto elsewhere = program_.run({"inbox"});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_TRUE(elsewhere.err.contains("is not currently accepting connections")) << elsewhere.err;
  program_.env["CORVEL_DINGTALK_JOURNAL"] = uri_;

  admit_new_sessions(true);
  auto stopped = stop(listen);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(std::filesystem::is_empty(relay_sockets()));
}

// The listener an `inbox --wait` borrowed from stops: the wait goes on, on a connection of its own.
TEST_F(PostgresJournal, AWaitOutlivesTheListenerItBorrowedFrom) {
  auto listen = start_listen();
  ASSERT_TRUE(program_.sandbox.wait_for_connections(1));
  corvel_test::Child waiting(program_.invocation({"inbox", "--wait", "60"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto stopped = stop(listen);
  EXPECT_EQ(stopped.status, 0) << stopped.err;

  store_from_another_host("later", "after the stop");
  auto woken = program_.record(waiting.wait());
  EXPECT_EQ(woken.status, 0) << woken.err;
  EXPECT_EQ(woken.out, "[owner] Ann: after the stop\n");
}

// The same traffic and the same commands give the same output on the file and on PostgreSQL.
TEST_F(PostgresJournal, EveryVerbSaysWhatItSaysOnTheFile) {
  SandboxProgram on_file;
  const auto file_said = corvel_dingtalk_test::every_verb_said(on_file);
  const auto postgres_said = corvel_dingtalk_test::every_verb_said(program_);
  EXPECT_EQ(postgres_said, file_said);
  EXPECT_EQ(file_said.at(0), "imported 4 message(s), 0 already in the journal\n");
  expect_no_secret_leaked(on_file, Tokens::issued);
}

TEST_F(PostgresJournal, StatusNamesTheDatabaseAndWhetherItCanBeReached) {
  const std::string name = "postgresql://127.0.0.1:" + std::to_string(server().port()) + "/" +
                           "statusnamesthedatabaseandwhetheritcanbereached";
  const auto report = program_.run({"status"}).out;
  EXPECT_TRUE(report.contains("journal        " + name + " (PostgreSQL; reachable)\n")) << report;
  const auto json = Json::parse(program_.run({"status", "--json"}).out);
  EXPECT_EQ(json["journal"], (Json{{"backend", "postgresql"}, {"name", name}, {"reachable", true}}));
  EXPECT_EQ(json["store"], name);

  program_.env["CORVEL_DINGTALK_JOURNAL"] = "postgresql://corvel:" + server().password() + "@127.0.0.1:1/nowhere";
  const auto down = program_.run({"status"}).out;
  EXPECT_TRUE(down.contains("journal        postgresql://127.0.0.1:1/nowhere (PostgreSQL; cannot be reached: "))
      << down;
  program_.env["CORVEL_DINGTALK_JOURNAL"] = "/var/lib/journal.db";
  EXPECT_EQ(program_.run({"inbox"}).err,
            "corvel-dingtalk: CORVEL_DINGTALK_JOURNAL is not a PostgreSQL connection string (postgresql://… or "
            "key=value pairs)\n");
}

// A fleet moves its file to PostgreSQL: every message, and what `inbox` already handed out stays
// handed out; copying again adds nothing.
TEST_F(PostgresJournal, ACopiedFileJournalKeepsItsMessagesAndWhatWasHandedOut) {
  tokens_ = Tokens::none;
  SandboxProgram on_file;
  ASSERT_EQ(on_file.run({"allow", "add", OWNER, "--role", "owner"}).status, 0);
  ASSERT_EQ(on_file.run_with_input({"import", "-"}, spilled(2)).status, 0);
  EXPECT_EQ(on_file.run({"inbox"}).out, "\u21b3 quoting message k0\n[owner] Ann: first\n[owner] Ann: in the group\n");
  ASSERT_EQ(on_file.run_with_input({"import", "-"}, spilled()).status, 0);
  const std::string recent_on_file = on_file.run({"recent"}).out;

  corvel_dingtalk_test::use_postgres_journal(on_file, uri_);
  const std::string file = on_file.journal_file().string();
  auto copied = on_file.run({"import", file});
  EXPECT_EQ(copied.out, "copied 4 message(s), 0 already in the journal\n") << copied.err;
  EXPECT_EQ(on_file.run({"import", file}).out, "copied 0 message(s), 4 already in the journal\n");
  EXPECT_EQ(on_file.run({"recent"}).out, recent_on_file);
  EXPECT_EQ(on_file.run({"inbox"}).out, "[owner] Ann: [file: r.pdf]\n");
  EXPECT_EQ(on_file.run({"inbox"}).out, "");

  on_file.env.erase("CORVEL_DINGTALK_JOURNAL");
  EXPECT_EQ(on_file.run({"import", file}).err,
            "corvel-dingtalk: import: " + file +
                " is a journal file; copying one needs CORVEL_DINGTALK_JOURNAL to name a PostgreSQL database\n");
  expect_no_secret_leaked(on_file, Tokens::none);
}

}  // namespace
}  // namespace corvel_dingtalk
