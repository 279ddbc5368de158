#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvel_test/temp_dir.hpp"
#include "journal_fixture.hpp"
#include "listen_fixture.hpp"
#include "verbs/listen_recorder.hpp"

namespace corvel_dingtalk {
namespace {

using comms_adapter::dingtalk::Delivery;
using comms_adapter::dingtalk::Receipt;
using corvel_dingtalk_test::Listen;
using corvel_dingtalk_test::rows_in;
using corvel_dingtalk_test::wait_for_rows;
using namespace std::chrono_literals;

std::set<std::string> stored_ids(const std::filesystem::path& journal) {
  auto database = corvel_dingtalk_test::open_journal(journal);
  auto select = database.prepare("SELECT platform_id FROM messages");
  std::set<std::string> ids;
  while (select && select->step().value_or(false)) ids.insert(select->column_text(0).value_or(""));
  return ids;
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) about `"literal" + std::to_string(n)`.
std::string numbered(const char* prefix, int number) {
  std::string id(prefix);
  id += std::to_string(number);
  return id;
}

std::string robot_message(const std::string& id) {
  return R"({"msgId":")" + id + R"(","text":"text of )" + id + R"(","senderStaffId":"staff-0001","senderNick":"Ann"})";
}

// Pushes `count` messages from several threads at once, as fast as the sandbox takes them; their ids.
std::set<std::string> flood(const dingtalk_sandbox::testing::SandboxProcess& sandbox, int count) {
  constexpr int PUSHERS = 4;
  std::vector<std::thread> pushers;
  for (int p = 0; p < PUSHERS; ++p) {
    pushers.emplace_back([&sandbox, p, count] {
      for (int i = p; i < count; i += PUSHERS) sandbox.post_control("stream/message", robot_message(numbered("f", i)));
    });
  }
  for (auto& pusher : pushers) pusher.join();
  std::set<std::string> ids;
  for (int i = 0; i < count; ++i) ids.insert(numbered("f", i));
  return ids;
}

// Far more than the channel's 512-message inbox within a second: listen keeps up by storing as
// messages arrive.
TEST_F(Listen, AFloodFasterThanOnceASecondDrainingIsJournaledWhole) {
  constexpr int COUNT = 5000;
  auto child = start({"--quiet"});
  const auto pushed = flood(program_.sandbox, COUNT);
  ASSERT_TRUE(program_.sandbox.wait_for_acks(COUNT, 60s));
  ASSERT_TRUE(wait_for_rows(program_.journal_file(), COUNT));
  auto outcome = stop(child);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, listening_line());
  EXPECT_EQ(stored_ids(program_.journal_file()), pushed);
}

// Another process holds the write lock much longer than one store waits; listen keeps taking the
// messages out of the channel meanwhile, more than the channel's inbox could hold.
TEST_F(Listen, MessagesArrivingWhileTheJournalIsLockedAreStoredOnceItIsFree) {
  constexpr int COUNT = 1500;
  auto child = start({"--quiet"});
  std::set<std::string> pushed;
  {
    auto blocker = corvel_dingtalk_test::open_journal(program_.journal_file());
    ASSERT_TRUE(blocker.execute("BEGIN IMMEDIATE"));
    pushed = flood(program_.sandbox, COUNT);
    ASSERT_TRUE(read_everything_pushed());
    std::this_thread::sleep_for(1500ms);  // at least one store fails meanwhile
    EXPECT_EQ(robot_acks(), 0u) << "acknowledged before it was stored";
    ASSERT_TRUE(blocker.execute("ROLLBACK"));
  }
  ASSERT_TRUE(wait_for_rows(program_.journal_file(), COUNT));
  EXPECT_TRUE(program_.sandbox.wait_for_acks(COUNT + 1, 60s));
  auto outcome = stop(child);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.err.find("[ERROR corvel_dingtalk] store failed: "), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("inbox overflowed"), std::string::npos) << outcome.err;
  EXPECT_EQ(stored_ids(program_.journal_file()), pushed);
}

TEST_F(Listen, AStopWhileTheJournalIsLockedWaitsForTheLock) {
  auto child = start({"--quiet"});
  {
    auto blocker = corvel_dingtalk_test::open_journal(program_.journal_file());
    ASSERT_TRUE(blocker.execute("BEGIN IMMEDIATE"));
    for (int i = 0; i < 30; ++i) push(robot_message(numbered("s", i)));
    ASSERT_TRUE(read_everything_pushed());
    kill(child.pid(), SIGTERM);
    std::this_thread::sleep_for(2s);  // well inside the final store's deadline
    EXPECT_EQ(robot_acks(), 0u) << "acknowledged before it was stored";
    ASSERT_TRUE(blocker.execute("ROLLBACK"));
  }
  auto outcome = program_.record(child.wait());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(rows_in(program_.journal_file()), 30);
  // The last store's acknowledgements go out before the socket closes.
  EXPECT_TRUE(wait_for_robot_acks(30));
  EXPECT_EQ(robot_acks(), 30u);
}

// A listener killed after messages arrived, while the journal's lock kept it from committing them,
// had acknowledged none of them: DingTalk pushes them again once its connection is gone, and the
// next listener stores each one once.
TEST_F(Listen, AListenerKilledBeforeItsCommitLosesNothing) {
  constexpr int COUNT = 40;
  auto child = start({"--quiet"});
  std::set<std::string> pushed;
  {
    auto blocker = corvel_dingtalk_test::open_journal(program_.journal_file());
    ASSERT_TRUE(blocker.execute("BEGIN IMMEDIATE"));
    for (int i = 0; i < COUNT; ++i) {
      push(robot_message(numbered("x", i)));
      pushed.insert(numbered("x", i));
    }
    ASSERT_TRUE(read_everything_pushed());
    EXPECT_EQ(robot_acks(), 0u) << "acknowledged before it was stored";
    kill(child.pid(), SIGKILL);
    EXPECT_EQ(program_.record(child.wait()).status, 128 + SIGKILL);
    ASSERT_TRUE(blocker.execute("ROLLBACK"));
  }
  auto restarted = start({"--quiet"});
  ASSERT_TRUE(wait_for_rows(program_.journal_file(), COUNT));
  ASSERT_TRUE(wait_for_robot_acks(COUNT));
  auto outcome = stop(restarted);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(rows_in(program_.journal_file()), COUNT);
  EXPECT_EQ(stored_ids(program_.journal_file()), pushed);
}

// The lock outlives the final store's deadline: what could not be stored is on standard error,
// one JSON line per message with its id and attachments, and the run fails with their count.
// `import` puts the lines back, once however often it runs.
TEST_F(Listen, AStopWhileTheJournalStaysLockedSpillsLinesThatImportPutsBack) {
  auto child = start({"--quiet"});
  auto blocker = corvel_dingtalk_test::open_journal(program_.journal_file());
  ASSERT_TRUE(blocker.execute("BEGIN IMMEDIATE"));
  push(R"({"msgId":"k1","text":{"content":"first","isReplyMsg":true},"originalMsgId":"k0",)"
       R"("senderStaffId":"staff-0001","senderNick":"Ann","createAt":1700000000000})");
  push(R"({"msgId":"k2","text":"in the group","conversationType":"2","conversationId":"cidG1",)"
       R"("senderStaffId":"staff-0003","senderNick":"","createAt":1700000001000,"at":["staff-0001"]})");
  push(R"({"msgId":"k3","msgtype":"file","content":{"downloadCode":"dc-3","fileName":"r.pdf"},)"
       R"("senderStaffId":"staff-0001","senderNick":"Ann","createAt":1700000002000})");
  ASSERT_TRUE(read_everything_pushed());
  auto outcome = stop(child);
  ASSERT_TRUE(blocker.execute("ROLLBACK"));
  // Written out for `import`, so acknowledged.
  EXPECT_TRUE(wait_for_robot_acks(3));
  EXPECT_EQ(robot_acks(), 3u);

  EXPECT_EQ(outcome.status, 1);
  std::vector<std::string> spilled;
  std::istringstream lines(outcome.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{")) spilled.push_back(line);
  }
  EXPECT_EQ(spilled,
            (std::vector<std::string>{
                R"({"from":"staff-0001","display":"Ann","body":"first","at":1700000000,"group":false,"id":"k1",)"
                R"("attachments":[],"reply_to":{"id":"k0","from":null,"display":null,"body":null}})",
                R"({"from":"cidG1:staff-0003","display":null,"body":"in the group","at":1700000001,"group":true,)"
                R"("id":"k2","attachments":[],"mentions":["staff-0001"]})",
                R"({"from":"staff-0001","display":"Ann","body":"[file: r.pdf]","at":1700000002,"group":false,)"
                R"("id":"k3","attachments":[{"kind":"file","name":"r.pdf","download_code":"dc-3"}]})",
            }))
      << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with(
      "corvel-dingtalk: 3 message(s) could not be stored in the journal (opening batch transaction: database is "
      "locked); each is on standard error above as a JSON line\n"))
      << outcome.err;
  EXPECT_EQ(rows_in(program_.journal_file()), 0);

  // The whole log goes in: its other lines are passed over.
  auto imported = program_.run_with_input({"import", "-"}, outcome.err);
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported 3 message(s), 0 already in the journal\n");
  auto again = program_.run_with_input({"import", "-"}, outcome.err);
  EXPECT_EQ(again.out, "imported 0 message(s), 3 already in the journal\n") << again.err;
  EXPECT_EQ(stored_ids(program_.journal_file()), (std::set<std::string>{"k1", "k2", "k3"}));

  auto recent = program_.run({"recent", "--json"});
  EXPECT_NE(recent.out.find(R"("body":"[file: r.pdf]","at":1700000002,"from_me":false,"group":false,"id":"k3",)"
                            R"("attachments":[{"kind":"file","name":"r.pdf"}]})"),
            std::string::npos)
      << recent.out;
  EXPECT_NE(recent.out.find(R"("group":false,"reply_to":{"id":"k0","from":null,"display":null,"body":null}})"),
            std::string::npos)
      << recent.out;
  EXPECT_NE(recent.out.find(R"("group":true,"mentions":["staff-0001"]})"), std::string::npos) << recent.out;
  // Nothing of a session webhook's URL reaches the log.
  EXPECT_EQ(outcome.err.find("sendBySession"), std::string::npos);
}

// A line that looks like a message but is not one stops the import before anything is stored.
TEST_F(Listen, ImportRefusesAMalformedLineAndStoresNothing) {
  tokens_ = corvel_dingtalk_test::Tokens::none;
  const std::string good = R"({"from":"staff-0001","display":null,"body":"x","at":1,"group":false,"id":"g1","attachments":[]})";
  const struct {
    std::string line;
    std::string why;
  } cases[] = {
      {R"({"from":"staff-0001","display":null,"body":"x","at":1,"group":false,"attachments":[]})", "no \"id\""},
      {R"({"from":"staff-0001","display":null,"body":"x","at":"1","group":false,"id":"b","attachments":[]})",
       "\"at\" has the wrong type"},
      {R"({"from":"s","display":null,"body":"x","at":1,"group":false,"id":"b","attachments":[{"kind":"tape","name":null,"download_code":""}]})",
       "attachment: unknown \"kind\""},
      {R"({"from":"s","display":null,"body":"x","at":1,"group":false,"id":"b","attachments":[],"reply_to":{"id":5}})",
       "reply_to: \"id\" has the wrong type"},
      {R"({"from":"s","display":null,"body":"x","at":1,"group":false,"id":"b","attachments":[],"mentions":[1]})",
       "\"mentions\" is not a list of staff ids"},
      {"{not json", "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto outcome = program_.run_with_input({"import", "-"}, "listening\n" + good + "\n" + c.line + "\n");
    EXPECT_EQ(outcome.status, 1) << c.line;
    EXPECT_EQ(outcome.err, "corvel-dingtalk: import: standard input line 3 is not a message that listen could not "
                           "store (" + c.why + ")\n");
  }
  EXPECT_FALSE(std::filesystem::exists(program_.journal_file()));
}

// The hold never drops what DingTalk was told had arrived: it reports its room, and the loop
// takes from the channel only while a whole inbox fits.
TEST(ListenRecorder, KeepsEverythingItTookWhileTheJournalIsLockedAndReportsItsRoom) {
  corvel_test::TempDir directory;
  const auto path = directory / "messages.db";
  auto blocker = corvel_dingtalk_test::open_journal(path);
  auto journal = corvel_dingtalk_test::open_journal(path);
  journal.set_busy_timeout(10);
  std::vector<Receipt> acknowledged;
  Recorder recorder(
      std::move(journal), Recorder::Echo::Quiet,
      [&acknowledged](std::vector<Receipt> receipts) { acknowledged.insert(acknowledged.end(), receipts.begin(), receipts.end()); },
      RecorderLimits{.capacity = 5});

  std::vector<Delivery> deliveries;
  std::vector<Receipt> receipts;
  for (int i = 0; i < 5; ++i) {
    receipts.push_back(Receipt{1, numbered("frame-", i)});
    deliveries.push_back(Delivery{corvel_dingtalk_test::inbound({.platform_id = numbered("h", i), .from_id = "staff-1",
                                                                 .body = "x", .at = 1}),
                                  receipts.back()});
  }
  ASSERT_TRUE(blocker.execute("BEGIN IMMEDIATE"));
  EXPECT_EQ(recorder.room(), 5u);
  recorder.take(std::move(deliveries));
  EXPECT_EQ(recorder.room(), 0u);
  EXPECT_EQ(recorder.store(), std::unexpected(std::string("opening batch transaction: database is locked")));
  EXPECT_TRUE(recorder.contended()) << "another writer's lock taken for a failure to pause after";
  EXPECT_EQ(recorder.held(), 5u);
  EXPECT_EQ(recorder.room(), 0u);
  EXPECT_TRUE(acknowledged.empty()) << "acknowledged before it was stored";

  ASSERT_TRUE(blocker.execute("ROLLBACK"));
  EXPECT_TRUE(recorder.store());
  EXPECT_FALSE(recorder.contended());
  EXPECT_EQ(recorder.held(), 0u);
  EXPECT_EQ(recorder.room(), 5u);
  EXPECT_EQ(stored_ids(path), (std::set<std::string>{"h0", "h1", "h2", "h3", "h4"}));
  EXPECT_EQ(acknowledged, receipts);
}

// A write the journal refuses (here a trigger's abort, as a full disk refuses one) is a failure
// worth the retry's pause, not another writer's turn, even though the rollback after it succeeds.
TEST(ListenRecorder, AWriteTheJournalRefusesIsNoOtherWritersLock) {
  corvel_test::TempDir directory;
  const auto path = directory / "messages.db";
  auto other = corvel_dingtalk_test::open_journal(path);
  ASSERT_TRUE(other.execute("CREATE TRIGGER refused BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  std::vector<Receipt> acknowledged;
  Recorder recorder(corvel_dingtalk_test::open_journal(path), Recorder::Echo::Quiet,
                    [&acknowledged](std::vector<Receipt> receipts) {
                      acknowledged.insert(acknowledged.end(), receipts.begin(), receipts.end());
                    });
  std::vector<Delivery> deliveries;
  deliveries.push_back(Delivery{
      corvel_dingtalk_test::inbound({.platform_id = "r0", .from_id = "staff-1", .body = "x", .at = 1}),
      Receipt{1, "frame-r0"}});
  recorder.take(std::move(deliveries));

  const auto stored = recorder.store();
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().contains("refused")) << stored.error();
  EXPECT_FALSE(recorder.contended());
  EXPECT_EQ(recorder.held(), 1u);
  EXPECT_TRUE(acknowledged.empty());

  ASSERT_TRUE(other.execute("DROP TRIGGER refused"));
  EXPECT_TRUE(recorder.store());
  EXPECT_EQ(acknowledged.size(), 1u);
}

std::vector<Delivery> deliveries_numbered(int from, int to) {
  std::vector<Delivery> deliveries;
  for (int i = from; i < to; ++i) {
    deliveries.push_back(Delivery{
        corvel_dingtalk_test::inbound({.platform_id = numbered("b", i), .from_id = "staff-1", .body = "x", .at = 1}),
        Receipt{1, numbered("frame-", i)}});
  }
  return deliveries;
}

// A backlog is written in transactions that each take chunks of messages for a bounded time (here,
// one chunk of one message each), oldest first, each acknowledged after its commit; the final store stops between
// transactions once its deadline has passed, and the rest is spilled.
TEST(ListenRecorder, StoresABacklogInBoundedTransactionsAndStopsBetweenThemAtTheDeadline) {
  corvel_test::TempDir directory;
  const auto path = directory / "messages.db";
  std::vector<std::vector<std::string>> acknowledged;  // frame ids, per call
  Recorder recorder(
      corvel_dingtalk_test::open_journal(path), Recorder::Echo::Quiet,
      [&acknowledged](std::vector<Receipt> receipts) {
        auto& call = acknowledged.emplace_back();
        for (const Receipt& receipt : receipts) call.push_back(receipt.frame_id);
      },
      RecorderLimits{.capacity = 100, .transaction = 0ms, .chunk = 1});

  recorder.take(deliveries_numbered(0, 4));
  ASSERT_TRUE(recorder.store());
  EXPECT_TRUE(recorder.backlogged());
  EXPECT_EQ(recorder.held(), 3u);
  EXPECT_EQ(stored_ids(path), (std::set<std::string>{"b0"}));
  ASSERT_TRUE(recorder.store_before(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(recorder.held(), 0u);
  EXPECT_FALSE(recorder.backlogged());
  EXPECT_EQ(acknowledged, (std::vector<std::vector<std::string>>{{"frame-0"}, {"frame-1"}, {"frame-2"}, {"frame-3"}}));

  acknowledged.clear();
  recorder.take(deliveries_numbered(4, 7));
  EXPECT_EQ(recorder.store_before(std::chrono::steady_clock::now()),
            std::unexpected(std::string("out of time to store them")));
  EXPECT_EQ(recorder.held(), 2u);
  EXPECT_EQ(recorder.spill(), 2u);
  EXPECT_EQ(acknowledged, (std::vector<std::vector<std::string>>{{"frame-4"}, {"frame-5", "frame-6"}}));
  EXPECT_EQ(rows_in(path), 5);
}

// A message pushed again is in the journal already: its frame is acknowledged all the same.
TEST(ListenRecorder, AcknowledgesAMessageTheJournalAlreadyHolds) {
  corvel_test::TempDir directory;
  const auto path = directory / "messages.db";
  std::vector<Receipt> acknowledged;
  Recorder recorder(corvel_dingtalk_test::open_journal(path), Recorder::Echo::Quiet,
                    [&acknowledged](std::vector<Receipt> receipts) {
                      acknowledged.insert(acknowledged.end(), receipts.begin(), receipts.end());
                    });
  const auto message = corvel_dingtalk_test::inbound({.platform_id = "again", .from_id = "staff-1", .body = "x", .at = 1});
  recorder.take({Delivery{message, Receipt{1, "first-push"}}});
  ASSERT_TRUE(recorder.store());
  recorder.take({Delivery{message, Receipt{2, "second-push"}}});
  ASSERT_TRUE(recorder.store());
  EXPECT_EQ(rows_in(path), 1);
  EXPECT_EQ(acknowledged, (std::vector<Receipt>{{1, "first-push"}, {2, "second-push"}}));
}

}  // namespace
}  // namespace corvel_dingtalk
