#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "journal/messages.hpp"
#include "journal/spilled_line.hpp"
#include "journal_columns.hpp"
#include "journal_fixture.hpp"
#include "postgres_database.hpp"
#include "sandbox_program.hpp"
#include "secret_leak.hpp"

// Two robots in one fleet home, each a DingTalk app of the sandbox's: the unnamed robot (the
// sandbox's default app) and "ops" (an app of its own, in the same organisation), with one journal.
namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::SandboxProgram;
using RecordJson = nlohmann::ordered_json;

constexpr const char* OPS_ID = "ops-client-id";
constexpr const char* OPS_SECRET = "ops-client-secret";
constexpr const char* HOME_CORP = "dingsandboxcorp";
constexpr const char* FLEET_OWNER = "staff-0001";

dingtalk_sandbox::testing::SandboxOptions two_apps() {
  dingtalk_sandbox::testing::SandboxOptions options;
  // staff-0001 is also a member of the other organisation: the same id, another person.
  options.extra_args = {"--app", std::string(OPS_ID) + ":" + OPS_SECRET + ":" + HOME_CORP, "--external-staff-ids",
                        FLEET_OWNER};
  return options;
}

std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Robots : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    program_.env["DINGTALK_OPS_CLIENT_ID"] = OPS_ID;
    program_.env["DINGTALK_OPS_CLIENT_SECRET"] = OPS_SECRET;
    program_.other_secrets["the ops robot's secret"] = OPS_SECRET;
    if (GetParam() == "postgres") {
      uri_ = corvel_dingtalk_test::create_test_database();
      corvel_dingtalk_test::use_postgres_journal(program_, uri_);
    }
    ASSERT_EQ(program_.run({"allow", "add", FLEET_OWNER, "--role", "owner"}).status, 0);
  }
  void TearDown() override { corvel_dingtalk_test::expect_no_secret_leaked(program_, tokens_); }

  // A run as the robot `robot` ("" the unnamed one, with CORVEL_DINGTALK_ROBOT unset).
  corvel_test::Invocation as(const std::string& robot, std::vector<std::string> args) const {
    auto invocation = program_.invocation(std::move(args));
    if (!robot.empty()) invocation.env["CORVEL_DINGTALK_ROBOT"] = robot;
    return invocation;
  }
  corvel_test::Outcome run_as(const std::string& robot, std::vector<std::string> args) {
    return program_.record(corvel_test::run(as(robot, std::move(args))));
  }
  corvel_test::Outcome stop(corvel_test::Child& child) {
    kill(child.pid(), SIGTERM);
    return program_.record(child.wait());
  }

  sql::Database journal() const {
    if (uri_.empty()) return corvel_dingtalk_test::open_journal(program_.journal_file());
    return corvel_dingtalk_test::connect_to_journal(uri_);
  }
  std::int64_t rows() const {
    auto database = journal();
    auto count = corvel_dingtalk_test::column_of(database, "SELECT count(*) FROM messages");
    return count.empty() ? -1 : std::stoll(count.front());
  }
  bool wait_for_rows(std::int64_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if ((uri_.empty() ? std::filesystem::exists(program_.journal_file()) : true) && rows() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A robot message pushed to the robot of app `app` (empty: the default app's).
  std::string push(const std::string& app, RecordJson fields) {
    if (!app.empty()) fields["robot"] = app;
    auto reply = program_.sandbox.post_control("stream/message", fields.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return RecordJson::parse(reply.body).value("msgId", "");
  }

  // Stored as a listener of `robot` would store it, straight into the journal.
  void store(const std::string& robot, const std::string& id) const {
    auto database = journal();
    comms_adapter::Inbound message{.body = comms_adapter::Text{"for " + (robot.empty() ? "unnamed" : robot) + " " + id},
                                   .from = {.id = FLEET_OWNER, .display = "Ann"},
                                   .platform_id = id,
                                   .at = 1700000000};
    message.robot = robot;
    auto stored = store_message(database, message);
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }

  SandboxProgram program_{two_apps()};
  std::string uri_;
  // A test whose runs never reach DingTalk says so.
  corvel_dingtalk_test::Tokens tokens_ = corvel_dingtalk_test::Tokens::issued;
};

// Two listeners at once, one for each app, write into one journal: every push is one row, under
// the robot that received it, with both organisations; each robot's inbox hands out its own.
TEST_P(Robots, TwoListenersOfTwoAppsJournalEachPushOnceUnderItsRobot) {
  corvel_test::Child unnamed(as("", {"listen", "--quiet"}));
  corvel_test::Child ops(as("ops", {"listen", "--quiet"}));
  ASSERT_TRUE(program_.sandbox.wait_for_connections(2));
  constexpr int EACH = 20;
  for (int n = 0; n < EACH; ++n) {
    push("", {{"msgId", "u" + std::to_string(n)}, {"text", "to unnamed " + std::to_string(n)}, {"senderStaffId", FLEET_OWNER}});
    push(OPS_ID, {{"msgId", "o" + std::to_string(n)}, {"text", "to ops " + std::to_string(n)}, {"senderStaffId", FLEET_OWNER}});
  }
  ASSERT_TRUE(wait_for_rows(2 * EACH));
  EXPECT_EQ(stop(unnamed).status, 0);
  EXPECT_EQ(stop(ops).status, 0);

  auto database = journal();
  EXPECT_EQ(corvel_dingtalk_test::column_of(
                database, "SELECT COALESCE(robot, '(null)') || ' ' || substr(platform_id, 1, 1) || ' ' || count(*) || ' ' || "
                          "min(sender_corp_id) || ' ' || min(robot_corp_id) FROM messages GROUP BY robot, "
                          "substr(platform_id, 1, 1) ORDER BY 1"),
            (std::vector<std::string>{"(null) u 20 dingsandboxcorp dingsandboxcorp", "ops o 20 dingsandboxcorp dingsandboxcorp"}));

  const auto unnamed_lines = output_lines(run_as("", {"inbox", "--json"}).out);
  const auto ops_lines = output_lines(run_as("ops", {"inbox", "--json"}).out);
  ASSERT_EQ(unnamed_lines.size(), std::size_t{EACH});
  ASSERT_EQ(ops_lines.size(), std::size_t{EACH});
  // The unnamed robot's lines are as they always were; a named robot's end with its name.
  EXPECT_FALSE(RecordJson::parse(unnamed_lines.front()).contains("robot"));
  EXPECT_EQ(RecordJson::parse(unnamed_lines.front())["body"], "to unnamed 0");
  const RecordJson ops_line = RecordJson::parse(ops_lines.front());
  EXPECT_EQ(ops_line["body"], "to ops 0");
  EXPECT_EQ(ops_line.items().begin().key(), "from");
  EXPECT_EQ(std::prev(ops_line.end()).key(), "robot");
  EXPECT_EQ(ops_line["robot"], "ops");
  EXPECT_EQ(run_as("", {"inbox"}).out, "");
  EXPECT_EQ(run_as("ops", {"inbox"}).out, "");
}

// Two dispatch loops, one per robot, drain at the same time while more arrives: each message is
// handed out once, to its own robot's loop.
TEST_P(Robots, TwoInboxLoopsAtOnceEachTakeTheirOwnRobotsMessagesOnce) {
  tokens_ = corvel_dingtalk_test::Tokens::none;
  constexpr int ROUNDS = 4, EACH = 25;
  std::map<std::string, std::multiset<std::string>> handed_out;
  int stored = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    for (int n = 0; n < EACH; ++n, ++stored) store(stored % 2 == 0 ? "" : "ops", "m" + std::to_string(stored));
    std::vector<std::pair<std::string, corvel_test::Child>> loops;
    for (int runs = 0; runs < 3; ++runs) {
      for (const std::string robot : {"", "ops"}) loops.emplace_back(robot, corvel_test::Child(as(robot, {"inbox", "--json", "--ids"})));
    }
    for (auto& [robot, loop] : loops) {
      auto outcome = program_.record(loop.wait());
      ASSERT_EQ(outcome.status, 0) << outcome.err;
      for (const std::string& line : output_lines(outcome.out)) {
        const RecordJson record = RecordJson::parse(line);
        EXPECT_EQ(record.value("robot", ""), robot) << line;
        handed_out[robot].insert(record["id"].get<std::string>());
      }
    }
  }
  for (const std::string robot : {"", "ops"}) {
    SCOPED_TRACE("robot \"" + robot + "\"");
    std::multiset<std::string> expected;
    for (int n = robot.empty() ? 0 : 1; n < stored; n += 2) expected.insert("m" + std::to_string(n));
    EXPECT_EQ(handed_out[robot], expected);
  }
}

// --all-robots hands out every robot's, each line labelled with its robot, and leaves nothing for
// the robots' own runs.
TEST_P(Robots, InboxForEveryRobotLabelsEachLineAndTakesThemAll) {
  tokens_ = corvel_dingtalk_test::Tokens::none;
  store("", "a1");
  store("ops", "a2");
  store("", "a3");
  EXPECT_EQ(run_as("", {"inbox", "--all-robots"}).out,
            "(unnamed) [owner] Ann: for unnamed a1\nops [owner] Ann: for ops a2\n(unnamed) [owner] Ann: for unnamed a3\n");
  EXPECT_EQ(run_as("", {"inbox"}).out, "");
  EXPECT_EQ(run_as("ops", {"inbox"}).out, "");
  store("ops", "a4");
  EXPECT_EQ(run_as("ops", {"inbox"}).out, "[owner] Ann: for ops a4\n");
  EXPECT_EQ(run_as("", {"inbox", "--all-robots"}).out, "");
  store("", "a5");
  EXPECT_EQ(run_as("ops", {"inbox", "--all-robots", "--json"}).out,
            R"({"from":"staff-0001","display":"Ann","body":"for unnamed a5","at":1700000000,"group":false,"role":"owner",)"
            R"("may_inject":true,"may_command_fleet":true,"provenance":""})"
            "\n");
}

INSTANTIATE_TEST_SUITE_P(Journals, Robots, testing::Values("sqlite", "postgres"));

// The rest needs no second backend.
class FleetOfRobots : public Robots {};

// reply answers through the robot that received the message, whatever robot the run is for, and
// its row is that robot's; recall takes a send back with the robot that sent it.
TEST_P(FleetOfRobots, ReplyAndRecallGoThroughTheRobotOfTheMessage) {
  corvel_test::Child ops(as("ops", {"listen", "--quiet"}));
  ASSERT_TRUE(program_.sandbox.wait_for_connections(1));
  // Its session webhook long expired, so that the answer goes through the OpenAPI, by robotCode.
  const std::string id = push(OPS_ID, {{"msgId", "to-ops"}, {"text", "hello ops"}, {"senderStaffId", FLEET_OWNER},
                                       {"sessionWebhookExpiredTime", 1000}});
  ASSERT_TRUE(wait_for_rows(1));
  EXPECT_EQ(stop(ops).status, 0);

  auto replied = run_as("", {"reply", id, "an answer"});
  ASSERT_EQ(replied.status, 0) << replied.err;
  const RecordJson sent = RecordJson::parse(program_.sandbox.get_control("messages").body)["messages"];
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["robotCode"], OPS_ID);
  auto database = journal();
  EXPECT_EQ(corvel_dingtalk_test::column_of(database, "SELECT COALESCE(robot, '(null)') FROM messages WHERE from_me = 1"),
            std::vector<std::string>{"ops"});

  const std::string accepted = replied.out.substr(replied.out.rfind(' ') + 1, replied.out.size() - replied.out.rfind(' ') - 2);
  auto recalled = run_as("", {"recall", accepted});
  EXPECT_EQ(recalled.status, 0) << recalled.err;
  EXPECT_EQ(recalled.out, "recalled " + accepted + "\n");
}

// A reaction is put and taken back by the robot that received the message, whatever robot the run
// is for: `react` as the unnamed robot on ops's message, and `inbox --all-robots --react` on
// messages of both.
TEST_P(FleetOfRobots, ReactionsGoThroughTheRobotOfTheMessage) {
  corvel_test::Child unnamed(as("", {"listen", "--quiet"}));
  corvel_test::Child ops(as("ops", {"listen", "--quiet"}));
  ASSERT_TRUE(program_.sandbox.wait_for_connections(2));
  const std::string to_ops = push(OPS_ID, {{"msgId", "ops-1"}, {"text", "for ops"}, {"senderStaffId", FLEET_OWNER}});
  ASSERT_TRUE(wait_for_rows(1));
  auto reacted = run_as("", {"react", to_ops});
  EXPECT_EQ(reacted.err, "");
  EXPECT_EQ(reacted.out, "reacted " + to_ops + "\n");
  auto taken = run_as("", {"react", "--done", to_ops});
  EXPECT_EQ(taken.err, "");
  EXPECT_EQ(taken.out, "took back " + to_ops + "\n");

  push("", {{"msgId", "unnamed-1"}, {"text", "for the unnamed"}, {"senderStaffId", FLEET_OWNER}});
  push(OPS_ID, {{"msgId", "ops-2"}, {"text", "for ops again"}, {"senderStaffId", FLEET_OWNER}});
  ASSERT_TRUE(wait_for_rows(3));
  auto drained = run_as("", {"inbox", "--all-robots", "--react"});
  EXPECT_EQ(drained.status, 0);
  EXPECT_EQ(drained.err, "");
  EXPECT_EQ(output_lines(drained.out).size(), 3u) << drained.out;
  const RecordJson on = RecordJson::parse(program_.sandbox.get_control("reactions").body)["reactions"];
  std::set<std::string> reacted_on;
  for (const auto& each : on) reacted_on.insert(each["openMsgId"].get<std::string>());
  EXPECT_EQ(reacted_on, (std::set<std::string>{"ops-1", "unnamed-1", "ops-2"}));  // ops-1 was never drained
  EXPECT_EQ(stop(unnamed).status, 0);
  EXPECT_EQ(stop(ops).status, 0);
}

// The disclosure is per robot: someone the unnamed robot wrote to today is told again the first
// time ops writes to them, and only then; the unnamed robot's ledger keys stay as they were.
TEST_P(FleetOfRobots, EachRobotDisclosesOnItsOwnFirstContact) {
  const std::string disclosed = "disclosure prepended (first contact in 24h)\n";
  const struct {
    std::string robot;
    std::string err;
  } sends[] = {{"", disclosed}, {"", ""}, {"ops", disclosed}, {"ops", ""}, {"", ""}};
  for (const auto& send : sends) {
    SCOPED_TRACE("as \"" + send.robot + "\"");
    auto outcome = run_as(send.robot, {"send", "staff-0002", "hello"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, send.err);
  }
  const RecordJson ledger = RecordJson::parse(corvel_test::read_file(program_.fleet / "config" / "disclosures.json"));
  std::vector<std::string> keys;
  for (const auto& [key, at] : ledger["last"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"dingtalk/ops:staff-0002", "dingtalk:staff-0002"}));
  const RecordJson sent = RecordJson::parse(program_.sandbox.get_control("messages").body)["messages"];
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[2]["robotCode"], OPS_ID);
  EXPECT_EQ(sent[4]["robotCode"], "sandbox-client-id");
}

// A staff id is an organisation's: an outside member whose id is the owner's gets no role from
// the allowlist and is external; the owner's own messages keep their role.
TEST_P(FleetOfRobots, AnOutsiderWithTheOwnersStaffIdIsExternal) {
  corvel_test::Child listener(as("", {"listen", "--quiet"}));
  ASSERT_TRUE(program_.sandbox.wait_for_connections(1));
  push("", {{"msgId", "inside"}, {"text", "from the owner"}, {"senderStaffId", FLEET_OWNER}, {"senderNick", "Ann"}});
  push("", {{"msgId", "outside"}, {"text", "from the outsider"}, {"senderStaffId", FLEET_OWNER}, {"senderNick", "Ann"},
            {"external", true}});
  ASSERT_TRUE(wait_for_rows(2));
  EXPECT_EQ(stop(listener).status, 0);
  auto database = journal();
  EXPECT_EQ(corvel_dingtalk_test::column_of(database, "SELECT platform_id || ' ' || sender_corp_id || ' ' || robot_corp_id "
                                                      "FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"inside dingsandboxcorp dingsandboxcorp",
                                      "outside dingsandboxexternalcorp dingsandboxcorp"}));

  EXPECT_EQ(run_as("", {"inbox", "--peek"}).out, "[owner] Ann: from the owner\n");
  const auto all = output_lines(run_as("", {"inbox", "--all-roles", "--json"}).out);
  ASSERT_EQ(all.size(), 2u);
  const RecordJson outsider = RecordJson::parse(all[1]);
  EXPECT_EQ(outsider["role"], "external");
  EXPECT_EQ(outsider["may_inject"], false);
  EXPECT_EQ(outsider["may_command_fleet"], false);
  EXPECT_EQ(run_as("", {"recent", "--allowed"}).out, "← Ann: from the owner\n");
}

// The organisations come off the wire: stored as they came, whatever they hold, and compared only.
// A message that does not name the robot's organisation is judged by the list, as before.
TEST_P(FleetOfRobots, OrganisationsOffTheWireAreStoredAsTheyCameAndOnlyCompared) {
  corvel_test::Child listener(as("", {"listen", "--quiet"}));
  ASSERT_TRUE(program_.sandbox.wait_for_connections(1));
  const std::string hostile = "x'); DROP TABLE messages; --\u0001\n" + std::string(300, 'c');
  push("", {{"msgId", "no-robot-corp"}, {"text", "one"}, {"senderStaffId", FLEET_OWNER}, {"senderNick", "Ann"},
            {"senderCorpId", hostile}, {"chatbotCorpId", ""}});
  push("", {{"msgId", "hostile-corp"}, {"text", "two"}, {"senderStaffId", FLEET_OWNER}, {"senderNick", "Ann"},
            {"senderCorpId", hostile}});
  push("", {{"msgId", "no-corp"}, {"text", "three"}, {"senderStaffId", FLEET_OWNER}, {"senderNick", "Ann"},
            {"senderCorpId", ""}});
  ASSERT_TRUE(wait_for_rows(3));
  EXPECT_EQ(stop(listener).status, 0);
  auto database = journal();
  EXPECT_EQ(corvel_dingtalk_test::column_of(database, "SELECT COALESCE(sender_corp_id, '(null)') = '" +
                                                          std::string("x''); DROP TABLE messages; --\u0001\n") +
                                                          std::string(300, 'c') +
                                                          "' OR sender_corp_id IS NULL FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"1", "1", "1"}));
  EXPECT_EQ(corvel_dingtalk_test::column_of(database, "SELECT COALESCE(robot_corp_id, '(null)') FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"(null)", HOME_CORP, HOME_CORP}));
  EXPECT_EQ(run_as("", {"inbox", "--all-roles"}).out,
            "[owner] Ann: one\n[external] Ann: two\n[owner] Ann: three\n");
}

// A waiting inbox of one robot is not handed another robot's message: it goes on waiting for its own.
TEST_P(FleetOfRobots, AWaitingInboxWaitsForItsOwnRobotsMessages) {
  tokens_ = corvel_dingtalk_test::Tokens::none;
  store("", "before");
  corvel_test::Child waiting(as("ops", {"inbox", "--wait", "30"}));
  store("", "for-unnamed");
  store("ops", "for-ops");
  auto outcome = program_.record(waiting.wait());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "[owner] Ann: for ops for-ops\n");
  EXPECT_EQ(run_as("", {"inbox"}).out, "[owner] Ann: for unnamed before\n[owner] Ann: for unnamed for-unnamed\n");
}

// fetch downloads with the token of the robot that received the message: its download code is
// that app's, and no other app's token gets it.
TEST_P(FleetOfRobots, FetchDownloadsWithTheTokenOfTheRobotThatReceived) {
  const auto file = program_.sandbox.post_control(
      "files", RecordJson{{"content", "ops's file"}, {"contentType", "text/plain"}, {"robot", OPS_ID}}.dump());
  ASSERT_EQ(file.status, 200) << file.body;
  const std::string code = RecordJson::parse(file.body)["downloadCode"];
  corvel_test::Child ops(as("ops", {"listen", "--quiet"}));
  ASSERT_TRUE(program_.sandbox.wait_for_connections(1));
  push(OPS_ID, {{"msgId", "with-file"}, {"msgtype", "file"}, {"content", {{"downloadCode", code}, {"fileName", "a.txt"}}},
               {"senderStaffId", FLEET_OWNER}});
  ASSERT_TRUE(wait_for_rows(1));
  EXPECT_EQ(stop(ops).status, 0);
  const auto out = program_.root / "out";
  auto fetched = run_as("", {"fetch", "with-file", "--out", out.string()});
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(corvel_test::read_file(out / "a.txt"), "ops's file");
}

// A robot's own allowlist, when it has one, is its list, and `allow` edits it; the others keep the
// fleet's.
TEST_P(FleetOfRobots, ARobotsOwnAllowlistIsTheOneItReadsAndAllowEdits) {
  tokens_ = corvel_dingtalk_test::Tokens::none;
  corvel_test::write_file(program_.fleet / "config" / "dingtalk-allow.ops.json", R"({"senders": {}})");
  EXPECT_EQ(run_as("ops", {"allow", "add", "staff-0003", "--role", "trusted"}).status, 0);
  EXPECT_EQ(run_as("ops", {"allow"}).out.find(FLEET_OWNER), std::string::npos);
  EXPECT_NE(run_as("ops", {"allow"}).out.find("staff-0003"), std::string::npos);
  EXPECT_EQ(run_as("", {"allow"}).out.find("staff-0003"), std::string::npos);
  store("ops", "from-the-owner");
  // The owner is not on ops's list: their message to ops is consumed, and shown to nobody.
  EXPECT_EQ(run_as("ops", {"inbox"}).out, "");
  store("", "to-unnamed");
  EXPECT_EQ(run_as("", {"inbox"}).out, "[owner] Ann: for unnamed to-unnamed\n");
  // The shells' completion of staff ids offers the list of the robot the shell names.
  EXPECT_EQ(run_as("ops", {"completions", "--ids", "staff"}).out, "staff-0003\n");
  EXPECT_EQ(run_as("", {"completions", "--ids", "staff"}).out, "staff-0001\n");
}

// On SQLite each robot has a cursor of its own, and a run moves it past the others' rows too, so
// that a robot seldom written to does not read them again at every run; the unnamed robot's is
// the one it always had.
TEST_P(FleetOfRobots, EachRobotsCursorMovesPastEveryRowItsRunHasSeen) {
  tokens_ = corvel_dingtalk_test::Tokens::none;
  for (const std::string id : {"c1", "c2", "c3"}) store("", id);
  store("ops", "c4");
  store("", "c5");
  const auto cursors = [this] {
    auto database = journal();
    return corvel_dingtalk_test::column_of(database, "SELECT key || '=' || value FROM meta WHERE key LIKE 'dispatch%' "
                                                     "ORDER BY key");
  };
  EXPECT_EQ(run_as("ops", {"inbox"}).out, "[owner] Ann: for ops c4\n");
  EXPECT_EQ(cursors(), std::vector<std::string>{"dispatch_cursor:ops=5"});
  EXPECT_EQ(run_as("ops", {"inbox", "--peek"}).out, "");
  EXPECT_EQ(run_as("", {"inbox"}).out.size(), 4 * std::string("[owner] Ann: for unnamed c1\n").size());
  EXPECT_EQ(cursors(), (std::vector<std::string>{"dispatch_cursor=5", "dispatch_cursor:ops=5"}));
  store("", "c6");
  EXPECT_EQ(run_as("", {"inbox", "--all-robots"}).out, "(unnamed) [owner] Ann: for unnamed c6\n");
  EXPECT_EQ(cursors(), (std::vector<std::string>{"dispatch_cursor=6", "dispatch_cursor:*=6", "dispatch_cursor:ops=6"}));
}

// recent shows every robot's rows, and names the robot of each only when there are two.
TEST_P(FleetOfRobots, RecentLabelsItsLinesOnlyWhenTheyAreOfMoreThanOneRobot) {
  tokens_ = corvel_dingtalk_test::Tokens::none;
  store("", "r1");
  EXPECT_EQ(run_as("", {"recent"}).out, "← Ann: for unnamed r1\n");
  store("ops", "r2");
  EXPECT_EQ(run_as("", {"recent"}).out, "(unnamed) ← Ann: for unnamed r1\nops ← Ann: for ops r2\n");
  EXPECT_EQ(run_as("ops", {"recent", "1", "--json"}).out,
            R"({"from":"staff-0001","display":"Ann","body":"for ops r2","at":1700000000,"from_me":false,"group":false,"robot":"ops"})"
            "\n");
}

// Each robot's listeners are its own in status: with one listener of each robot on the journal,
// each robot's block counts one, named or not.
TEST_P(Robots, StatusCountsEachRobotsOwnListeners) {
  corvel_test::Child unnamed(as("", {"listen", "--quiet"}));
  corvel_test::Child ops(as("ops", {"listen", "--quiet"}));
  ASSERT_TRUE(program_.sandbox.wait_for_connections(2));
  const std::string one = "listeners      1 connected (a heartbeat in the journal within the last 60 s)\n";
  corvel_test::Outcome every;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {  // until both listeners have written their first heartbeat
    every = run_as("", {"status"});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::ranges::count(output_lines(every.out), one.substr(0, one.size() - 1)) < 2 &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(every.status, 0) << every.err;
  const auto ops_block = every.out.find("\nrobot-name     ops\n");
  ASSERT_NE(ops_block, std::string::npos) << every.out;
  EXPECT_NE(every.out.substr(0, ops_block).find(one), std::string::npos) << every.out;
  EXPECT_TRUE(every.out.ends_with(one)) << every.out;
  EXPECT_NE(run_as("ops", {"status"}).out.find(one), std::string::npos);
  const RecordJson json = RecordJson::parse(run_as("", {"status", "--json"}).out);
  EXPECT_EQ(json["listeners"], 1);
  EXPECT_EQ(json["robots"][0]["listeners"], 1);
  EXPECT_EQ(stop(unnamed).status, 0);
  EXPECT_EQ(stop(ops).status, 0);
}

// status with no robot named: the unnamed robot first, then a block for ops, whose credentials
// the environment holds; --json appends them under "robots".
TEST_P(FleetOfRobots, StatusReportsEveryRobotItFinds) {
  auto text = run_as("", {"status"});
  EXPECT_EQ(text.status, 0) << text.err;
  const std::string ops_block = "\nrobot-name     ops\n"
                                "client-id      env:DINGTALK_OPS_CLIENT_ID (13 chars)\n"
                                "client-secret  env:DINGTALK_OPS_CLIENT_SECRET (17 chars)\n"
                                "robot          robot ops-client-id alive (token OK)\n"
                                "allow          owner      staff-0001       —\n";
  EXPECT_TRUE(text.out.starts_with("client-id      env:DINGTALK_CLIENT_ID (17 chars)\n")) << text.out;
  EXPECT_TRUE(text.out.ends_with(ops_block)) << text.out;

  const RecordJson json = RecordJson::parse(run_as("", {"status", "--json"}).out);
  EXPECT_EQ(std::prev(json.end()).key(), "robots");
  EXPECT_EQ(json["robots"].dump(),
            RecordJson::parse(R"json([{"name":"ops","ready":true,"detail":"robot ops-client-id alive (token OK)","credentials":[)json"
                        R"json({"name":"dingtalk-client-id/ops","source":"env:DINGTALK_OPS_CLIENT_ID","length":13},)json"
                        R"json({"name":"dingtalk-client-secret/ops","source":"env:DINGTALK_OPS_CLIENT_SECRET","length":17}],)json"
                        R"json("allowed":[{"id":"staff-0001","role":"owner","name":null}]}])json")
                .dump());

  // Named, the robot is reported alone, in the usual form.
  auto named = run_as("ops", {"status"});
  EXPECT_TRUE(named.out.starts_with("client-id      env:DINGTALK_OPS_CLIENT_ID (13 chars)\n")) << named.out;
  EXPECT_EQ(named.out.find("robot-name"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(OneJournal, FleetOfRobots, testing::Values("sqlite"));

// What listen could not store goes out as a line that import puts back under the same robot, an
// outsider still an outsider; the unnamed robot's lines of insiders are as they always were.
TEST(RobotSpill, LinesKeepTheRobotAndAnOutsidersOrganisations) {
  comms_adapter::Inbound message{.body = comms_adapter::Text{"hi"},
                                 .from = {.id = "staff-0001", .display = std::nullopt},
                                 .platform_id = "k1",
                                 .at = 1700000000};
  message.sender_organisation = message.robot_organisation = "dinghome";
  EXPECT_EQ(spilled_line(message),
            R"({"from":"staff-0001","display":null,"body":"hi","at":1700000000,"group":false,"id":"k1","attachments":[]})"
            "\n");
  message.robot = "ops";
  message.sender_organisation = "dingother";
  const std::string line = spilled_line(message);
  EXPECT_TRUE(line.ends_with(R"("attachments":[],"sender_corp_id":"dingother","robot_corp_id":"dinghome","robot":"ops"})"
                             "\n"))
      << line;
  EXPECT_EQ(parse_spilled_line(line), message);
  for (const std::string bad : {R"("robot":"../x")", R"("robot":"Ops")", R"("robot":7)", R"("sender_corp_id":null)"}) {
    SCOPED_TRACE(bad);
    const std::string hostile =
        R"({"from":"staff-0001","display":null,"body":"hi","at":1,"group":false,"id":"k1","attachments":[],)" + bad + "}";
    EXPECT_FALSE(parse_spilled_line(hostile).has_value());
  }
}

// A robot's name goes into variable names, secrets-command keys, file names and unit names: a bad
// one is refused, in one line, before any verb runs, so that none of them is made of it.
TEST(RobotNames, ABadNameIsRefusedBeforeAnythingIsMadeOfIt) {
  corvel_dingtalk_test::Program program;
  // A secrets command that would record being asked.
  const auto secrets = program.home / ".local" / "bin" / "secrets";
  corvel_test::write_file(secrets, "#!/bin/sh\necho \"$*\" >> \"$HOME/asked\"\nexit 1\n");
  std::filesystem::permissions(secrets, std::filesystem::perms::owner_all);
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"../x", R"("../x")"},
      {"Ops", R"("Ops")"},
      {"", R"("")"},
      {"abcdefghijklmnopq", R"("abcdefghijklmnopq")"},
      {"ops\nx", R"("ops\nx")"},
      {"ops\x1b[2J", R"("ops\u{1b}[2J")"},
      {"1ops", R"("1ops")"},
      {"ops-x", R"("ops-x")"},
  };
  const std::vector<std::vector<std::string>> verbs = {
      {"listen"}, {"send", "staff-0001", "hi"}, {"status"}, {"allow", "add", "staff-0001", "--role", "owner"},
      {"inbox"},  {"service", "install", "--dry-run"}};
  for (const auto& c : cases) {
    for (const auto& verb : verbs) {
      SCOPED_TRACE(testing::PrintToString(c.name) + " " + verb.front());
      auto invocation = program.invocation(verb);
      invocation.env["CORVEL_DINGTALK_ROBOT"] = c.name;
      auto outcome = corvel_test::run(invocation);
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, "corvel-dingtalk: CORVEL_DINGTALK_ROBOT must name a robot by a short lower-case word (a "
                             "letter, then up to 15 letters or digits), not " +
                                 c.shown + "\n");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(program.fleet));
  EXPECT_FALSE(std::filesystem::exists(program.home / "asked"));
  EXPECT_FALSE(std::filesystem::exists(program.home / ".config"));
}

// A name of sixteen characters is the longest there is; its files and units carry it.
TEST(RobotNames, ANamedRobotsServicesCarryItsName) {
  corvel_dingtalk_test::Program program;
  program.env["CORVEL_DINGTALK_ROBOT"] = "abcdefghijklmnop";
  auto plan = program.run({"service", "install", "--dry-run", "--instances", "2", "--platform", "linux"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.out.find("/systemd/user/corvel-dingtalk-abcdefghijklmnop-listen.service:\n"), std::string::npos);
  EXPECT_NE(plan.out.find("/systemd/user/corvel-dingtalk-abcdefghijklmnop-listen-2.service:\n"), std::string::npos);
  EXPECT_NE(plan.out.find("Environment=CORVEL_DINGTALK_ROBOT=abcdefghijklmnop\n"), std::string::npos);
  auto launchd = program.run({"service", "install", "--dry-run", "--platform", "macos"});
  EXPECT_NE(launchd.out.find("/Library/LaunchAgents/com.corvel.dingtalk.abcdefghijklmnop.listen.plist:\n"),
            std::string::npos)
      << launchd.out;
}

}  // namespace
}  // namespace corvel_dingtalk
