#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "line_tally.hpp"
#include "listen_fixture.hpp"

// Several listeners on one journal: DingTalk gives each push to one of the app's connections, so
// the listeners split the traffic, and a message that reaches two of them is still stored once.
namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::SandboxProgram;
using corvel_dingtalk_test::Tokens;
using corvel_dingtalk_test::tally;
using Json = nlohmann::json;

constexpr const char* OWNER = "staff-0001";

class SharedJournal : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(program_.run({"allow", "add", OWNER, "--role", "owner"}).status, 0);
  }
  void TearDown() override { expect_no_secret_leaked(program_, Tokens::issued); }

  corvel_test::Child start_listen() { return corvel_test::Child(program_.invocation({"listen"})); }

  // Pushes messages `first` to `first + count - 1`, each with the msgId "m{n}" and the text "message {n}".
  void push(int first, int count) {
    for (int n = first; n < first + count; ++n) {
      const std::string number = std::to_string(n);
      auto reply = program_.sandbox.post_control(
          "stream/message", Json{{"msgId", std::string("m").append(number)}, {"text", "message " + number}}.dump());
      ASSERT_EQ(reply.status, 200) << reply.body;
      ASSERT_EQ(Json::parse(reply.body)["delivered"].size(), 1u) << reply.body;
    }
  }

  bool wait_for_open_connections(unsigned count) {
    return program_.sandbox.wait_for("stream/connections",
                                     [&](const std::string& body) { return Json::parse(body)["open"] == count; });
  }

  // The "listeners" line of `status`, once it says `count` are connected (heartbeats follow a
  // connection at once, but are written by the listener's own store).
  std::string listeners_line_once(int count) {
    const std::string wanted = "listeners      " + std::to_string(count) + " connected";
    std::string out;
    for (int attempt = 0; attempt < 100; ++attempt) {
      out = program_.run({"status"}).out;
      if (out.contains(wanted)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto at = out.find("listeners      ");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  }

  // Both `inbox` runs at once; every line they print, counted.
  std::map<std::string, int> drain_inbox_twice() {
    corvel_test::Child first(program_.invocation({"inbox"})), second(program_.invocation({"inbox"}));
    return tally({program_.record(first.wait()).out, program_.record(second.wait()).out});
  }

  static std::map<std::string, int> handed_out(int count) {
    std::map<std::string, int> lines;
    for (int n = 0; n < count; ++n) lines["[owner] Sandbox User: message " + std::to_string(n)] = 1;
    return lines;
  }

  corvel_test::Outcome stop(corvel_test::Child& child) {
    kill(child.pid(), SIGTERM);
    return program_.record(child.wait());
  }

  SandboxProgram program_;
};

TEST_F(SharedJournal, TwoListenersSplitThePushesAndStoreEachMessageOnce) {
  constexpr int COUNT = 100;
  auto first = start_listen();
  auto second = start_listen();
  ASSERT_TRUE(program_.sandbox.wait_for_connections(2));
  EXPECT_EQ(listeners_line_once(2), "listeners      2 connected (a heartbeat in the journal within the last 60 s)");

  push(0, COUNT);
  // One message that reaches both connections, as a redelivery would.
  const auto connections = Json::parse(program_.sandbox.get_control("stream/connections").body)["connections"];
  for (const auto& connection : connections) {
    program_.sandbox.post_control("stream/message",
                                  Json{{"msgId", "twice"}, {"text", "message twice"}, {"connection", connection["id"]}}.dump());
  }
  ASSERT_TRUE(program_.sandbox.wait_for_acks(COUNT + 2));
  ASSERT_TRUE(corvel_dingtalk_test::wait_for_rows(program_.journal_file(), COUNT + 1));

  // Each push was acknowledged once, and both connections took a share.
  std::map<std::string, int> acks_per_message;
  std::map<int, int> acks_per_connection;
  const auto acks = Json::parse(program_.sandbox.get_control("stream/acks").body)["acks"];
  for (const auto& ack : acks) {
    ++acks_per_message[ack["messageId"].get<std::string>()];
    ++acks_per_connection[ack["connection"].get<int>()];
  }
  EXPECT_EQ(acks_per_message.size(), static_cast<std::size_t>(COUNT + 2));
  for (const auto& [id, acks] : acks_per_message) EXPECT_EQ(acks, 1) << id;
  EXPECT_EQ(acks_per_connection.size(), 2u);
  for (const auto& [connection, acks] : acks_per_connection) EXPECT_GT(acks, 1) << connection;

  EXPECT_EQ(corvel_dingtalk_test::rows_in(program_.journal_file()), COUNT + 1);
  auto expected = handed_out(COUNT);
  expected["[owner] Sandbox User: message twice"] = 1;
  EXPECT_EQ(drain_inbox_twice(), expected);

  auto stopped_first = stop(first);
  EXPECT_EQ(stopped_first.status, 0) << stopped_first.err;
  EXPECT_EQ(listeners_line_once(1), "listeners      1 connected (a heartbeat in the journal within the last 60 s)");
  auto stopped_second = stop(second);
  EXPECT_EQ(stopped_second.status, 0) << stopped_second.err;
  EXPECT_EQ(listeners_line_once(0), "listeners      0 connected (a heartbeat in the journal within the last 60 s)");
  EXPECT_EQ(Json::parse(program_.run({"status", "--json"}).out)["listeners"], 0);

  // A message stored by both is echoed by the one that added its row only.
  auto echoes = tally({stopped_first.err, stopped_second.err});
  EXPECT_EQ(echoes["← Sandbox User: message twice"], 1);
  int echoed = 0;
  for (const auto& [line, times] : echoes) {
    if (line.starts_with("← ")) echoed += times;
  }
  EXPECT_EQ(echoed, COUNT + 1);
}

// While one listener is killed and started again, the other keeps the stream: every push is
// delivered, and nothing is missing or handed out twice.
TEST_F(SharedJournal, ASigkilledListenerRestartsWhileTheOtherKeepsTheStream) {
  constexpr int BATCH = 40;
  auto first = start_listen();
  auto second = start_listen();
  ASSERT_TRUE(program_.sandbox.wait_for_connections(2));
  push(0, BATCH);
  ASSERT_TRUE(corvel_dingtalk_test::wait_for_rows(program_.journal_file(), BATCH));

  kill(first.pid(), SIGKILL);
  EXPECT_EQ(program_.record(first.wait()).status, 128 + SIGKILL);
  ASSERT_TRUE(wait_for_open_connections(1));
  push(BATCH, BATCH);
  ASSERT_TRUE(corvel_dingtalk_test::wait_for_rows(program_.journal_file(), 2 * BATCH));

  auto restarted = start_listen();
  ASSERT_TRUE(wait_for_open_connections(2));
  push(2 * BATCH, BATCH);
  ASSERT_TRUE(corvel_dingtalk_test::wait_for_rows(program_.journal_file(), 3 * BATCH));

  EXPECT_EQ(corvel_dingtalk_test::rows_in(program_.journal_file()), 3 * BATCH);
  EXPECT_EQ(drain_inbox_twice(), handed_out(3 * BATCH));
  EXPECT_EQ(stop(second).status, 0);
  EXPECT_EQ(stop(restarted).status, 0);
}

}  // namespace
}  // namespace corvel_dingtalk
