#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "journal/messages.hpp"
#include "journal_verbs.hpp"
#include "line_tally.hpp"
#include "listen_fixture.hpp"
#include "postgres_journal_fixture.hpp"

// The journal in a real PostgreSQL server (a throw-away cluster the tests start): listeners on
// several hosts share it, `inbox` hands each message out once across hosts, and every verb says
// what it says on the SQLite file.
namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::SandboxProgram;
using corvel_dingtalk_test::Tokens;
using corvel_dingtalk_test::tally;
using Json = nlohmann::json;

using corvel_dingtalk_test::spilled;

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

// Another host's listener commits: a waiting `inbox`, on its one connection, is notified without
// any file to watch, and rides out a restart of the server under it.
TEST_F(PostgresJournal, InboxWaitWakesForARowAnotherHostCommittedAndRidesOutARestart) {
  tokens_ = Tokens::none;
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "the server restarted under the wait" : "the server kept running");
    corvel_test::Child waiting(program_.invocation({"inbox", "--wait", "60"}));
    ASSERT_NE(await_value(IDLE_PROGRAM_BACKEND), "no row");
    if (restart) {
      ASSERT_TRUE(server().stop().has_value());
      ASSERT_TRUE(server().restart().has_value());
    }
    const std::string body = restart ? "after the restart" : "from afar";
    store_from_another_host(body, body);
    auto woken = program_.record(waiting.wait());
    EXPECT_EQ(woken.status, 0) << woken.err;
    EXPECT_EQ(woken.out, "[owner] Ann: " + body + "\n");
  }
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

// A run that cannot write what it printed claims nothing; a fleet home that still has the relay
// folder an earlier version made is used as it is.
TEST_F(PostgresJournal, ARunThatCannotWriteClaimsNothingAndAnOldRelayFolderIsIgnored) {
  tokens_ = Tokens::none;
  std::filesystem::create_directories(program_.fleet / "var" / "dingtalk" / "relay");
  store_from_another_host("k1", "kept");
  auto unwritten = program_.invocation({});
  unwritten.args = {"-c", "exec \"$0\" inbox > /dev/full", unwritten.program.string()};
  unwritten.program = "/bin/sh";
  auto failed = program_.record(corvel_test::run(unwritten));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "corvel-dingtalk: writing to standard output: No space left on device\n");
  EXPECT_EQ(program_.run({"inbox"}).out, "[owner] Ann: kept\n");
  EXPECT_EQ(program_.run({"inbox"}).out, "");
}

// A backlog is written out as it is read: a reader that stops after the first pieces gets the
// rest never, and every message comes again, on the file and on PostgreSQL alike.
TEST_F(PostgresJournal, AReaderThatStopsMidBacklogGetsEveryMessageAgain) {
  tokens_ = Tokens::none;
  constexpr int BACKLOG = 2000;
  std::string lines;
  for (int n = 0; n < BACKLOG; ++n) {
    lines += Json{{"from", OWNER}, {"display", "Ann"}, {"body", "backlog " + std::to_string(n) + std::string(100, '.')},
                  {"at", 1700000000 + n}, {"group", false}, {"id", "b" + std::to_string(n)}, {"attachments", Json::array()}}
                 .dump() +
             "\n";
  }
  SandboxProgram on_file;
  ASSERT_EQ(on_file.run({"allow", "add", OWNER, "--role", "owner"}).status, 0);
  for (SandboxProgram* program : {&on_file, &program_}) {
    SCOPED_TRACE(program == &on_file ? "SQLite" : "PostgreSQL");
    ASSERT_EQ(program->run_with_input({"import", "-"}, lines).status, 0);
    auto stopping = program->invocation({});
    stopping.args = {"-c", "\"$0\" inbox | head -c 70000 > /dev/null", stopping.program.string()};
    stopping.program = "/bin/sh";
    const auto cut = program->record(corvel_test::run(stopping));
    EXPECT_TRUE(cut.err.starts_with("corvel-dingtalk: writing to standard output: Broken pipe \u2014 the ")) << cut.err;
    EXPECT_TRUE(cut.err.ends_with(" messages just printed were not marked as handed out and will come again\n"))
        << cut.err;
    const auto again = program->run({"inbox"});
    EXPECT_EQ(std::ranges::count(again.out, '\n'), BACKLOG);
    EXPECT_EQ(program->run({"inbox"}).out, "");
  }
  expect_no_secret_leaked(on_file, Tokens::none);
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

// Another session holds a lock the store needs (as another listener's commit may) past the store's
// lock timeout: the store that met it begins again at once, and the message is acknowledged soon
// after the lock is gone, never a failure's retry interval (a second) after the first attempt.
TEST_F(PostgresJournal, AStoreThatMeetsAnotherSessionsLockTriesAgainAtOnce) {
  auto listener = start_listen();
  ASSERT_TRUE(program_.sandbox.wait_for_connections(1));
  {
    auto other = connect();
    ASSERT_TRUE(other.execute("BEGIN; LOCK TABLE messages IN EXCLUSIVE MODE"));
    auto reply = program_.sandbox.post_control("stream/message", R"({"msgId":"behind-a-lock","text":"x"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The store waits for the lock; then the hold goes on past its 100 ms lock timeout.
    ASSERT_NE(await_value("SELECT pid FROM pg_locks WHERE NOT granted LIMIT 1"), "no row");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(other.execute("ROLLBACK"));
  }
  const auto waited = corvel_dingtalk_test::push_to_acknowledgement(program_.sandbox, "behind-a-lock");
  ASSERT_TRUE(waited.has_value()) << "the message was never acknowledged";
  EXPECT_LT(*waited, std::chrono::seconds(1));
  auto stopped = stop(listener);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.err.find("store failed"), std::string::npos) << stopped.err;
}

}  // namespace
}  // namespace corvel_dingtalk
