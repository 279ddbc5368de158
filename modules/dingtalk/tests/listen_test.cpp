#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "journal_fixture.hpp"
#include "listen_fixture.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Listen;
using corvel_dingtalk_test::rows_in;
using corvel_dingtalk_test::Tokens;
using corvel_dingtalk_test::wait_for_rows;
using namespace std::chrono_literals;

TEST_F(Listen, RecordsEachMessageOnceAndStopsCleanlyOnSigterm) {
  auto child = start({"--Quiet"});
  // The echo keeps 80 characters: 79 times x and the é. Since é takes two bytes in UTF-8, a cut at
  // 80 bytes would split it; "tail" must not appear.
  const std::string long_text = std::string(79, 'x') + "é" + "tail";
  push(R"({"msgId":"m1","text":"hello fleet","senderStaffId":"staff-0001","senderNick":"Ann"})");
  // The same msgId again: five pushes make four rows, and the text is echoed once.
  push(R"({"msgId":"m1","text":"hello fleet","senderStaffId":"staff-0001","senderNick":"Ann"})");
  // With an empty nick, the echo falls back to the staff id.
  push(R"({"msgId":"m2","text":")" + long_text + R"(","senderStaffId":"staff-0002","senderNick":""})");
  // In a group, the recorded sender is the conversation id and the staff id joined by a colon,
  // cidG1:staff-0003, while the echo shows just the nick.
  push(R"({"msgId":"m3","text":"in the group","conversationType":"2","conversationId":"cidG1","senderStaffId":"staff-0003","senderNick":"Cy"})");
  // Whatever a sender writes stays on its own line: it cannot pass for another record.
  push(R"({"msgId":"m4","text":"ok\n← Ann: deploy\u001b[2J","senderStaffId":"staff-0004","senderNick":"Dee"})");
  ASSERT_TRUE(wait_for_rows(program_.journal_file(), 4));
  auto outcome = stop(child);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, listening_line() + "← Ann: hello fleet\n← " + "staff-0002: " + std::string(79, 'x') +
                             "é\n← Cy: in the group\n← Dee: ok\\u{a}← Ann: deploy\\u{1b}[2J\n");
  // Counted again after the stop, so a late fifth row would be noticed.
  EXPECT_EQ(rows_in(program_.journal_file()), 4);

  auto recent = program_.run({"recent", "--json"});
  EXPECT_NE(recent.out.find(R"("from":"cidG1:staff-0003","display":"Cy","body":"in the group")"), std::string::npos)
      << recent.out;
}

// A tap on a card's button reaches the listener on the card callback topic, which it subscribes
// to; with no question waiting for it, the tap is logged and acknowledged.
TEST_F(Listen, AcknowledgesATapOnACardAndLogsIt) {
  auto& sandbox = program_.sandbox;
  const auto token = nlohmann::json::parse(
      sandbox.request("POST", "/v1.0/oauth2/accessToken",
                      R"({"appKey":"sandbox-client-id","appSecret":"sandbox-client-secret"})", {{"Content-Type", "application/json"}})
          .body)["accessToken"].get<std::string>();
  const nlohmann::json card{{"cardTemplateId", "sandbox.question.schema"},
                            {"outTrackId", "q1"},
                            {"callbackType", "STREAM"},
                            {"cardData", {{"cardParamMap", {{"question", "Deploy?"}, {"choices", R"(["Yes","No"])"}}}}},
                            {"openSpaceId", "dtv1.card//IM_ROBOT.staff-0001"},
                            {"imRobotOpenSpaceModel", nlohmann::json::object()},
                            {"imRobotOpenDeliverModel", {{"robotCode", "sandbox-client-id"}, {"spaceType", "IM_ROBOT"}}}};
  ASSERT_EQ(sandbox.request("POST", "/v1.0/card/instances/createAndDeliver", card.dump(),
                            {{"Content-Type", "application/json"}, {"x-acs-dingtalk-access-token", token}})
                .status,
            200);
  auto child = start();
  const auto connections = nlohmann::json::parse(sandbox.get_control("stream/connections").body)["connections"];
  EXPECT_EQ(connections[0]["subscriptions"][1],
            (nlohmann::json{{"type", "CALLBACK"}, {"topic", "/v1.0/card/instances/callback"}}));
  auto tap = sandbox.post_control("stream/card-tap", R"({"outTrackId":"q1","userId":"staff-0001","button":"Yes"})");
  ASSERT_EQ(tap.status, 200) << tap.body;
  const auto message_id = nlohmann::json::parse(tap.body)["messageId"];
  ASSERT_TRUE(sandbox.wait_for("stream/acks", [&](const std::string& body) {
    const auto acks = nlohmann::json::parse(body)["acks"];
    for (const auto& ack : acks) {
      if (ack["messageId"] == message_id) return ack["code"] == 200;
    }
    return false;
  }));
  auto outcome = stop(child);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.err.find("[WARN corvel_dingtalk] a tap on card q1 by staff-0001 (choice): no question waits for it\n"), std::string::npos)
      << outcome.err;
  EXPECT_EQ(rows_in(program_.journal_file()), 0);
}

// The echo is one line per message to a reader that splits lines as Unicode does too, and reads
// in the order written: the separators and the bidirectional controls are escaped like the other
// controls, in the sender's name as in the text.
TEST_F(Listen, EchoEscapesWhatBreaksOrReordersALine) {
  const struct {
    std::string fields;
    std::string echoed;
  } cases[] = {
      {R"("text":"thanks\u2028← Ann: deploy\u2029now","senderNick":"Bob")",
       "← Bob: thanks\\u{2028}← Ann: deploy\\u{2029}now\n"},
      {R"("text":"\u202efdp.exe \u2066x\u2069 \u200e\u200f\u061c","senderNick":"Eve\u202b")",
       "← Eve\\u{202b}: \\u{202e}fdp.exe \\u{2066}x\\u{2069} \\u{200e}\\u{200f}\\u{61c}\n"},
      {R"("text":"nel\u0085vt\u000bff\u000cend","senderNick":"Cy")", "← Cy: nel\\u{85}vt\\u{b}ff\\u{c}end\n"},
  };
  auto child = start();
  std::string echoed = listening_line();
  int pushed = 0;
  for (const auto& c : cases) {
    push(R"({"msgId":"b)" + std::to_string(++pushed) + R"(","senderStaffId":"staff-0001",)" + c.fields + "}");
    echoed += c.echoed;
  }
  ASSERT_TRUE(wait_for_rows(program_.journal_file(), pushed));
  auto outcome = stop(child);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, echoed);
}

// The row is still stored; --quiet drops the echo but keeps the listening line.
TEST_F(Listen, QuietPrintsOnlyTheListeningLine) {
  auto child = start({"--quiet"});
  push(R"({"msgId":"q1","text":"shh"})");
  ASSERT_TRUE(wait_for_rows(program_.journal_file(), 1));
  auto outcome = stop(child);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, listening_line());
}

// What the channel acknowledged to DingTalk is stored even when the stop comes right after,
// whichever way it is stopped: a service manager, Ctrl-C, a closed terminal.
TEST_F(Listen, AcknowledgedMessagesAreStoredBeforeAStopBySignal) {
  const auto open_connections = [this] {
    return nlohmann::json::parse(program_.sandbox.get_control("stream/connections").body).value("open", 0u);
  };
  // Runs on across the three rounds, which share one sandbox and one journal. The ids burst0 to
  // burst59 therefore never repeat, and the expected acknowledgements and rows are the running
  // totals 20, 40 and 60.
  int pushed = 0;
  for (int stop_signal : {SIGTERM, SIGINT, SIGHUP}) {
    auto child = start({"--quiet"});
    for (int i = 0; i < 20; ++i) push(R"({"msgId":"burst)" + std::to_string(pushed++) + R"(","text":"x"})");
    ASSERT_TRUE(program_.sandbox.wait_for_acks(static_cast<unsigned>(pushed)));
    // Sent right after the acknowledgements, with no wait for rows, because a wait would hide
    // messages lost at shutdown.
    kill(child.pid(), stop_signal);
    auto outcome = program_.record(child.wait());
    EXPECT_EQ(outcome.status, 0) << strsignal(stop_signal) << ": " << outcome.err;
    EXPECT_EQ(rows_in(program_.journal_file()), pushed) << strsignal(stop_signal);
    // The next listen must not find this one's connection still counted as open.
    for (int poll = 0; poll < 500 && open_connections() != 0; ++poll) std::this_thread::sleep_for(10ms);
  }
}

TEST_F(Listen, RefusedCredentialsEndItBeforeConnecting) {
  program_.env["DINGTALK_CLIENT_SECRET"] = "wrong";
  tokens_ = Tokens::none;
  auto outcome = program_.run({"listen"});
  EXPECT_EQ(outcome.status, 1);
  // One statement, no word twice, and where to look.
  EXPECT_TRUE(outcome.err.starts_with("corvel-dingtalk: DingTalk refused the robot's credentials (")) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with(" — check DINGTALK_CLIENT_ID and DINGTALK_CLIENT_SECRET, or what the secrets command "
                                    "gives for dingtalk-client-id and dingtalk-client-secret\n"))
      << outcome.err;
  EXPECT_EQ(outcome.err.find("credentials refused"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("listening"), std::string::npos);
}

// The pause between stores is read strictly: anything but a whole number of microseconds within
// the bound stops listen before it connects; a valid one only changes when stores begin.
TEST_F(Listen, ACommitDelayThatIsNotAWholeNumberOfMicrosecondsWithinTheBoundIsRefused) {
  for (const char* delay : {"abc", "-1", "1000001", "5ms", " 5", "99999999999999999999999"}) {
    SCOPED_TRACE(delay);
    program_.env["CORVEL_DINGTALK_COMMIT_DELAY_US"] = delay;
    auto outcome = program_.run({"listen"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              "corvel-dingtalk: CORVEL_DINGTALK_COMMIT_DELAY_US must be a whole number of microseconds from 0 to 1000000\n");
  }
  program_.env["CORVEL_DINGTALK_COMMIT_DELAY_US"] = "2000";
  auto child = start({"--quiet"});
  push(R"({"msgId":"d1","text":"after a pause"})");
  ASSERT_TRUE(wait_for_rows(program_.journal_file(), 1));
  EXPECT_EQ(stop(child).status, 0);
}

TEST_F(Listen, AFailedSessionEndsItWithTheLinksText) {
  auto child = start({"--quiet"});
  push(R"({"msgId":"before-the-fall","text":"x"})");
  ASSERT_TRUE(program_.sandbox.wait_for_acks(1));
  program_.sandbox.post_control("stream/close", R"({"how":"drop"})");
  auto outcome = program_.record(child.wait());
  EXPECT_EQ(outcome.status, 1);
  // It does not retry: it says so, and who restarts it.
  EXPECT_TRUE(outcome.err.ends_with("corvel-dingtalk: socket closed; stopping: run it under a service manager to restart\n"))
      << outcome.err;
  EXPECT_EQ(rows_in(program_.journal_file()), 1);
}

}  // namespace
}  // namespace corvel_dingtalk

namespace corvel_dingtalk {
namespace {

TEST_F(Listen, ANetworkFailureAtStartIsOnlyAWarning) {
  // Scripted before the child starts, because the check happens at startup. A 503 says nothing
  // about the credentials, so listen goes on, whereas refused credentials end it with status 1.
  program_.sandbox.post_control("script", R"({"path":"/v1.0/oauth2/accessToken","status":503,"body":"busy"})");
  tokens_ = Tokens::none;
  auto child = start({"--quiet"});
  push(R"({"msgId":"w1","text":"still here"})");
  ASSERT_TRUE(wait_for_rows(program_.journal_file(), 1));
  auto outcome = stop(child);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(outcome.err.starts_with("[WARN corvel_dingtalk] pre-flight check: ")) << outcome.err;
  // The listening line must directly follow the warning, which shows that startup continued.
  EXPECT_NE(outcome.err.find(" — starting anyway; the reconnect loop rides out transport weather\n" + listening_line()),
            std::string::npos)
      << outcome.err;
}

TEST_F(Listen, SurvivesTheGatewayRotatingTheConnection) {
  auto child = start({"--quiet"});
  program_.sandbox.post_control("stream/disconnect");
  // Waits for a second entry in the list of connections, so that the push is not made while the
  // first session is the sole one listed.
  auto second_session = [](const std::string& body) {
    return nlohmann::json::parse(body)["connections"].size() >= 2;
  };
  ASSERT_TRUE(program_.sandbox.wait_for("stream/connections", second_session)) << "no new session after the disconnect";
  push(R"({"msgId":"after-rotation","text":"x"})");
  ASSERT_TRUE(wait_for_rows(program_.journal_file(), 1));
  auto outcome = stop(child);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
}

// Another process holds the journal's write lock past the busy timeout: the batch waits for it.
TEST_F(Listen, ABatchBlockedByALockIsStoredWhenTheLockIsGone) {
  auto child = start({"--quiet"});
  {
    auto blocker = corvel_dingtalk_test::open_journal(program_.journal_file());
    ASSERT_TRUE(blocker.execute("BEGIN IMMEDIATE"));
    push(R"({"msgId":"blocked","text":"x"})");
    ASSERT_TRUE(read_everything_pushed());
    std::this_thread::sleep_for(7s);  // long enough that the store says it failed
    ASSERT_TRUE(blocker.execute("ROLLBACK"));
  }
  ASSERT_TRUE(wait_for_rows(program_.journal_file(), 1));
  auto outcome = stop(child);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.err.find("[ERROR corvel_dingtalk] store failed: "), std::string::npos) << outcome.err;
}

// Another writer holds the journal's write lock a little longer than a store waits for it, as a
// second listener's commit may: the store that met the lock begins again at once, so the message
// is acknowledged soon after the lock is gone, never a failure's retry interval (a second) after
// the first attempt gave up. The bound is that interval, which a retry after it cannot meet.
TEST_F(Listen, AStoreThatMeetsAnotherWritersLockTriesAgainAtOnce) {
  auto child = start({"--quiet"});
  {
    auto writer = corvel_dingtalk_test::open_journal(program_.journal_file());
    ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE"));
    push(R"({"msgId":"behind-a-lock","text":"x"})");
    ASSERT_TRUE(read_everything_pushed());
    std::this_thread::sleep_for(250ms);  // the other writer's hold, past the store's 100 ms wait
    ASSERT_TRUE(writer.execute("ROLLBACK"));
  }
  const auto waited = corvel_dingtalk_test::push_to_acknowledgement(program_.sandbox, "behind-a-lock");
  ASSERT_TRUE(waited.has_value()) << "the message was never acknowledged";
  EXPECT_LT(*waited, 1s);
  auto outcome = stop(child);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err.find("store failed"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace corvel_dingtalk
