#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "postgres_journal_fixture.hpp"

// The PostgreSQL journal when the server goes away: a COMMIT whose answer is lost, a restart under
// a waiting run and under a listener, a server gone silent under a stopping listener.
namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Tokens;
using Clock = std::chrono::steady_clock;

// The backend of the program's run that is waiting on `event` (pg_stat_activity's wait_event).
std::string backend_waiting_on(const std::string& event) {
  return "SELECT pid FROM pg_stat_activity WHERE application_name = 'corvel-dingtalk' AND wait_event = '" + event +
         "'";
}

class PostgresFaults : public PostgresJournal {
 protected:
  // The server's main process, from its data directory's lock file.
  std::string postmaster_pid() const {
    const std::string lock_file = ask("SHOW data_directory") + "/postmaster.pid";
    const std::string first_line = corvel_test::read_file(lock_file);
    return first_line.substr(0, first_line.find('\n'));
  }

  // Every COMMIT that marks rows claimed sleeps first (a deferred trigger, run at commit), long
  // enough for the test to act during it.
  void make_commits_slow() const {
    auto database = connect();
    for (const char* sql : {
             "CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS "
             "$$ BEGIN PERFORM pg_sleep(60); RETURN NULL; END $$",
             "CREATE CONSTRAINT TRIGGER slow_commit AFTER UPDATE ON messages DEFERRABLE INITIALLY DEFERRED "
             "FOR EACH ROW EXECUTE FUNCTION slow_commit()"}) {
      auto done = database.execute(sql);
      ASSERT_TRUE(done.has_value()) << done.error();
    }
  }

  void make_commits_fast() const {
    auto database = connect();
    auto done = database.execute("DROP TRIGGER slow_commit ON messages");
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  void terminate(const std::string& pid) const {
    ASSERT_EQ(ask("SELECT pg_terminate_backend(" + pid + ")"), "t");
  }

  // An `inbox` under way, once its COMMIT waits on `event`.
  corvel_test::Child inbox_committing(const std::string& event, std::string& backend) {
    corvel_test::Child inbox(program_.invocation({"inbox"}));
    backend = await_value(backend_waiting_on(event));
    return inbox;
  }
};

// The server ends the session during the COMMIT: the claim did not commit, and the run says the
// messages come again, which they do.
TEST_F(PostgresFaults, AClaimLostBeforeItCommittedSaysTheMessagesComeAgainAndTheyDo) {
  tokens_ = Tokens::none;
  store_from_another_host("k1", "one");
  make_commits_slow();
  std::string backend;
  auto inbox = inbox_committing("PgSleep", backend);
  terminate(backend);
  auto lost = program_.record(inbox.wait());
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.out, "[owner] Ann: one\n");
  EXPECT_TRUE(lost.err.starts_with("corvel-dingtalk: marking messages handed out: ")) << lost.err;
  EXPECT_TRUE(lost.err.ends_with(" \u2014 the 1 message just printed was not marked as handed out and will come again\n"))
      << lost.err;
  make_commits_fast();
  EXPECT_EQ(program_.run({"inbox"}).out, "[owner] Ann: one\n");
  EXPECT_EQ(program_.run({"inbox"}).out, "");
}

// The COMMIT is written but its answer never comes (the session ends while the commit waits for a
// synchronous standby): the run finds its claim committed and says the messages were handed out.
TEST_F(PostgresFaults, AClaimThatCommittedWithoutAnAnswerSaysTheMessagesWereHandedOut) {
  tokens_ = Tokens::none;
  store_from_another_host("k1", "one");
  store_from_another_host("k2", "two");
  {
    auto database = connect();
    for (const char* sql : {"ALTER SYSTEM SET synchronous_standby_names = 'nobody'", "SELECT pg_reload_conf()"}) {
      ASSERT_TRUE(database.execute(sql).has_value());
    }
  }
  program_.env["PGOPTIONS"] = "-c synchronous_commit=on";
  std::string backend;
  auto inbox = inbox_committing("SyncRep", backend);
  terminate(backend);
  auto answered = program_.record(inbox.wait());
  {
    auto database = connect();
    for (const char* sql : {"ALTER SYSTEM RESET synchronous_standby_names", "SELECT pg_reload_conf()"}) {
      ASSERT_TRUE(database.execute(sql).has_value());
    }
  }
  program_.env.erase("PGOPTIONS");
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_EQ(answered.out, "[owner] Ann: one\n[owner] Ann: two\n");
  EXPECT_TRUE(answered.err.starts_with("corvel-dingtalk: warning: marking messages handed out: ")) << answered.err;
  EXPECT_TRUE(answered.err.ends_with(
      "; the claim committed all the same: the 2 message(s) just printed were handed out\n"))
      << answered.err;
  EXPECT_EQ(program_.run({"inbox"}).out, "");
}

// The server is gone during the COMMIT and stays gone: the run cannot know, says so, and names the
// query that tells; once the server is back, the query tells the truth.
TEST_F(PostgresFaults, AClaimWhoseOutcomeCannotBeAskedSaysHowToFindOut) {
  tokens_ = Tokens::none;
  store_from_another_host("k1", "one");
  make_commits_slow();
  std::string backend;
  auto inbox = inbox_committing("PgSleep", backend);
  ASSERT_TRUE(server().stop().has_value());
  auto unknown = program_.record(inbox.wait());
  ASSERT_TRUE(server().restart().has_value());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "[owner] Ann: one\n");
  const std::string query_start = "\"SELECT count(*) FROM messages WHERE claim_id = '";
  const auto query_at = unknown.err.find(query_start);
  ASSERT_NE(query_at, std::string::npos) << unknown.err;
  const std::string claim = unknown.err.substr(query_at + query_start.size(), 32);
  EXPECT_TRUE(unknown.err.contains(" \u2014 the database could not be asked within 5 s whether claim " + claim +
                                   " committed: the 1 message(s) just printed were handed out if "))
      << unknown.err;
  EXPECT_TRUE(unknown.err.ends_with("'\" is not 0, and will come again if it is 0\n")) << unknown.err;
  EXPECT_EQ(ask("SELECT count(*) FROM messages WHERE claim_id = '" + claim + "'"), "0");
  make_commits_fast();
  EXPECT_EQ(program_.run({"inbox"}).out, "[owner] Ann: one\n");
}

// The server ends a listener's idle session (an idle timeout, an administrator): the next store
// makes the connection again before its first statement, and fails none.
TEST_F(PostgresFaults, AListenerWhoseSessionWasEndedStoresOnANewOne) {
  auto listen = start_listen();
  ASSERT_TRUE(program_.sandbox.wait_for_connections(1));
  push(0, 2);
  ASSERT_TRUE(wait_for_rows(2));
  terminate(await_value(IDLE_PROGRAM_BACKEND));
  push(2, 2);
  ASSERT_TRUE(wait_for_rows(4));
  auto stopped = stop(listen);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_FALSE(stopped.err.contains("store failed")) << stopped.err;
  EXPECT_EQ(tally({program_.run({"inbox"}).out}), handed_out(4));
}

// The server goes silent (stopped, its sockets still open, so nothing is refused) under a running
// listener: the stop still ends within the service manager's stop timeout, and what could not be
// stored is on standard error for `import`.
TEST_F(PostgresFaults, AStoppingListenerIsNotHeldByASilentDatabase) {
  program_.env["PGAPPNAME"] = "the-silenced-listener";  // libpq's own variable: its session is told apart
  auto listen = start_listen();
  ASSERT_TRUE(program_.sandbox.wait_for_connections(1));
  push(0, 1);
  ASSERT_TRUE(wait_for_rows(1));
  const std::vector<std::string> silenced = {
      await_value("SELECT pid FROM pg_stat_activity WHERE application_name = 'the-silenced-listener'"),
      postmaster_pid()};
  for (const auto& pid : silenced) ASSERT_EQ(kill(std::stoi(pid), SIGSTOP), 0) << pid;
  push(1, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the store under way meets the silence
  const auto asked = Clock::now();
  auto stopped = stop(listen);
  const auto took = Clock::now() - asked;
  for (const auto& pid : silenced) kill(std::stoi(pid), SIGCONT);
  EXPECT_LT(took, std::chrono::seconds(30));  // the stop timeout `service install` gives
  EXPECT_EQ(stopped.status, 1);
  EXPECT_TRUE(stopped.err.contains("3 message(s) could not be stored in the journal")) << stopped.err;
}

// A database gone silent (its server stopped, so nothing is refused) holds `status` only as long as
// a person would wait for the report, and the journal's line says it cannot be reached.
TEST_F(PostgresFaults, StatusOnASilentDatabaseAnswersInBoundedTime) {
  ASSERT_EQ(program_.run({"recent"}).status, 0);  // the journal's tables exist
  const std::string postmaster = postmaster_pid();
  ASSERT_EQ(kill(std::stoi(postmaster), SIGSTOP), 0);
  const auto asked = Clock::now();
  const auto report = program_.run({"status"});
  const auto took = Clock::now() - asked;
  kill(std::stoi(postmaster), SIGCONT);
  EXPECT_LT(took, std::chrono::seconds(25));  // the probe's 10 s, with room for a loaded machine
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_TRUE(report.out.contains("robot          robot ")) << report.out;
  EXPECT_TRUE(report.out.contains(" (PostgreSQL; cannot be reached: connecting to ")) << report.out;
  EXPECT_TRUE(report.out.contains("listeners      unknown (connecting to ")) << report.out;
}

}  // namespace
}  // namespace corvel_dingtalk
