#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvel_test/pgbouncer.hpp"
#include "journal/spilled_line.hpp"
#include "journal_verbs.hpp"
#include "line_tally.hpp"
#include "postgres_database.hpp"
#include "secret_leak.hpp"

// The journal through a real PgBouncer in front of the tests' PostgreSQL server, as a fleet with
// many short runs deploys it: every verb in transaction pooling, and a waiting `inbox` in session
// pooling. The listeners run in fleet homes of their own, as on other hosts, so that every run
// reaches the database through the pooler.
namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::SandboxProgram;
using corvel_dingtalk_test::Tokens;
using corvel_dingtalk_test::tally;
using corvel_test::PoolMode;

constexpr const char* BOUNCER_OWNER = corvel_dingtalk_test::JOURNAL_OWNER;

class ThroughPgBouncer : public testing::Test {
 protected:
  // One server connection in the pool: every client takes turns on the same server session, so
  // that anything a run leaves on its session (a setting, a lock, a prepared statement) meets the
  // next run, as it would sooner or later in a larger pool.
  void use_pooler(PoolMode mode, int pool_size = 1) {
    auto pooler = corvel_test::PgBouncer::start(corvel_dingtalk_test::postgres_server(), mode, pool_size);
    ASSERT_TRUE(pooler.has_value()) << pooler.error();
    pooler_ = std::move(*pooler);
    direct_uri_ = corvel_dingtalk_test::create_test_database();
    corvel_dingtalk_test::use_postgres_journal(program_, pooler_->uri(direct_uri_));
  }
  void TearDown() override {
    expect_no_secret_leaked(program_, tokens_);
    if (HasFailure() && pooler_) std::cerr << corvel_test::read_file(pooler_->log());
  }

  // A listener on a host of its own (its own fleet home) that stores through the pooler.
  corvel_test::Child start_listener(const std::string& host) {
    auto invocation = program_.invocation({"listen"});
    invocation.env["CORVEL_HOME"] = (program_.root / host).string();
    return corvel_test::Child(invocation);
  }
  corvel_test::Outcome stop(corvel_test::Child& child) {
    kill(child.pid(), SIGTERM);
    return program_.record(child.wait());
  }

  // Rows in the journal, read on a direct connection of the test's own.
  bool wait_for_rows(std::int64_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto database = corvel_dingtalk_test::connect_to_journal(direct_uri_);
      auto rows = database.prepare("SELECT count(*) FROM messages");
      if (rows && rows->step().value_or(false) && rows->column_int64(0) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // What another client of the pooler meets on the one server session, through psql, which sets
  // nothing of its own.
  std::string session_settings() const {
    const auto shown = corvel_test::run({"/usr/bin/psql",
                                         {"-X", "-A", "-t", "-q", pooler_->uri(direct_uri_), "-c",
                                          "SHOW default_transaction_read_only", "-c", "SHOW statement_timeout", "-c",
                                          "SHOW lock_timeout"},
                                         {{"PATH", "/usr/bin:/bin"}},
                                         std::nullopt});
    return shown.out + shown.err;
  }

  SandboxProgram program_;
  std::unique_ptr<corvel_test::PgBouncer> pooler_;
  std::string direct_uri_;
  Tokens tokens_ = Tokens::issued;
};

// Every verb, one server session shared by all runs, says what it says on the file.
TEST_F(ThroughPgBouncer, EveryVerbInTransactionPoolingSaysWhatItSaysOnTheFile) {
  use_pooler(PoolMode::transaction);
  SandboxProgram on_file;
  const auto file_said = corvel_dingtalk_test::every_verb_said(on_file);
  EXPECT_EQ(corvel_dingtalk_test::every_verb_said(program_), file_said);
  // A journal file copied in, in one transaction; again, it adds nothing.
  const std::string file = on_file.journal_file().string();
  auto copied = program_.run({"import", file});
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_TRUE(copied.out.starts_with("copied ")) << copied.out;
  EXPECT_TRUE(program_.run({"import", file}).out.starts_with("copied 0 message(s)"));
  const auto report = program_.run({"status"}).out;
  EXPECT_TRUE(report.contains("(PostgreSQL; reachable)")) << report;
  expect_no_secret_leaked(on_file, Tokens::issued);
}

// A run's settings (its timeouts, the read-only access of a journal of a newer schema) last only as
// long as its own transactions: in transaction pooling the server session goes on to other clients,
// which meet the server's defaults and can write.
TEST_F(ThroughPgBouncer, NoRunLeavesASettingOnThePooledServerSession) {
  tokens_ = Tokens::none;
  use_pooler(PoolMode::transaction);
  const std::string defaults = "off\n0\n0\n";
  ASSERT_EQ(program_.run({"recent", "1"}).status, 0);
  EXPECT_EQ(session_settings(), defaults) << "after a run with its timeouts";

  auto journal = corvel_dingtalk_test::connect_to_journal(direct_uri_);
  auto version = journal.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
  ASSERT_TRUE(version && version->step().value_or(false));
  const std::string current = version->column_text(0).value_or("");
  ASSERT_TRUE(journal.execute("UPDATE meta SET value = '999' WHERE key = 'schema_version'"));
  auto newer = program_.run({"recent", "1"});
  EXPECT_EQ(newer.status, 0) << newer.err;
  ASSERT_TRUE(journal.execute(("UPDATE meta SET value = '" + current + "' WHERE key = 'schema_version'").c_str()));
  EXPECT_EQ(session_settings(), defaults) << "after a read-only run";

  const comms_adapter::Inbound message{.body = comms_adapter::Text{"hello"},
                                       .from = {.id = "staff-0001", .display = std::nullopt, .is_group = false},
                                       .platform_id = "msgPooled1",
                                       .at = 1,
                                       .from_me = false};
  auto imported = program_.run_with_input({"import", "-"}, spilled_line(message) + "\n");
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported 1 message(s), 0 already in the journal\n");
}

// Two listeners store through the pooler while runs drain and read at once: each message is
// handed out once, and stopped listeners exit cleanly.
TEST_F(ThroughPgBouncer, ListenersAndRunsInTransactionPoolingHandOutEachMessageOnce) {
  constexpr int MESSAGES = 60;
  use_pooler(PoolMode::transaction, 2);
  ASSERT_EQ(program_.run({"allow", "add", BOUNCER_OWNER, "--role", "owner"}).status, 0);
  auto first = start_listener("host-a");
  auto second = start_listener("host-b");
  ASSERT_TRUE(program_.sandbox.wait_for_connections(2));
  corvel_dingtalk_test::push_messages(program_, 0, MESSAGES);
  ASSERT_TRUE(wait_for_rows(MESSAGES));

  std::vector<corvel_test::Child> runs;
  for (int n = 0; n < 4; ++n) {
    runs.emplace_back(program_.invocation({"inbox"}));
    runs.emplace_back(program_.invocation({"recent", "5"}));
  }
  std::vector<std::string> drained;
  for (std::size_t n = 0; n < runs.size(); ++n) {
    auto outcome = program_.record(runs[n].wait());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    if (n % 2 == 0) drained.push_back(outcome.out);
  }
  drained.push_back(program_.run({"inbox"}).out);
  EXPECT_EQ(tally(drained), corvel_dingtalk_test::each_message_once(MESSAGES));
  for (auto* listener : {&first, &second}) {
    auto stopped = stop(*listener);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
  }
}

// A wait holds one client session; in session pooling that is one server session of its own, on
// which it learns of a message a listener on another host stored.
TEST_F(ThroughPgBouncer, InboxWaitInSessionPoolingWakesForAStoredMessage) {
  use_pooler(PoolMode::session, 4);
  ASSERT_EQ(program_.run({"allow", "add", BOUNCER_OWNER, "--role", "owner"}).status, 0);
  auto listener = start_listener("host-a");
  ASSERT_TRUE(program_.sandbox.wait_for_connections(1));
  corvel_test::Child waiting(program_.invocation({"inbox", "--wait", "60"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  corvel_dingtalk_test::push_messages(program_, 0, 1);
  auto woken = program_.record(waiting.wait());
  EXPECT_EQ(woken.status, 0) << woken.err;
  EXPECT_EQ(woken.out, "[owner] Sandbox User: message 0\n");
  auto stopped = stop(listener);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
}  // namespace corvel_dingtalk
