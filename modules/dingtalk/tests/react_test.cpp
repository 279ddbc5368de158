// The robot's "picked up" reaction against the sandbox and real listeners, on both journals:
// `inbox --react` puts one on each message it hands out, `reply` and `react --done` take it back,
// a failed call changes nothing of the drain, and listeners sharing the journal take back the old
// ones, each once.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "journal_columns.hpp"
#include "listen_journals.hpp"

namespace corvel_dingtalk {
namespace {

using Json = nlohmann::json;

constexpr const char* OWNER = "staff-0001";
constexpr const char* STRANGER = "staff-0003";
constexpr const char* GROUP = "cidSandboxGroup01";
constexpr const char* CHAT = "cidSandboxChatOwner";
constexpr const char* THINKING = "\xF0\x9F\xA4\x94\xE6\x80\x9D\xE8\x80\x83\xE4\xB8\xAD";
constexpr const char* PUT_PATH = "/v1.0/robot/emotion/reply";
constexpr const char* TAKE_PATH = "/v1.0/robot/emotion/recall";

class React : public corvel_dingtalk_test::ListenOnBothJournals {
 protected:
  void SetUp() override {
    ListenOnBothJournals::SetUp();
    ASSERT_EQ(program_.run({"allow", "add", OWNER, "--role", "owner"}).status, 0);
  }
  // The messages, received by a listener that stops once they are journaled: `m-chat` from the
  // owner one to one, `m-group` from the owner in a group, `m-stranger` from someone unlisted.
  void receive(std::vector<Json> messages) {
    auto listener = start({"--quiet"});
    const auto acks = robot_acks();
    for (const auto& message : messages) push(message.dump());
    ASSERT_TRUE(wait_for_robot_acks(acks + messages.size()));
    ASSERT_EQ(stop(listener).status, 0);
  }
  static Json from_owner_one_to_one() {
    return Json{{"msgId", "m-chat"}, {"text", "one to one"}, {"conversationId", CHAT}, {"senderStaffId", OWNER}};
  }
  void receive_three() {
    receive({from_owner_one_to_one(),
             Json{{"msgId", "m-group"}, {"text", "in the group"}, {"conversationType", "2"}, {"conversationId", GROUP},
                  {"senderStaffId", OWNER}},
             Json{{"msgId", "m-stranger"}, {"text", "hello"}, {"conversationId", "cidSandboxChatOther"},
                  {"senderStaffId", STRANGER}}});
  }
  // "{message} {conversation} {taken by, or on}" for every reaction the journal holds.
  std::vector<std::string> journaled() {
    auto database = journal();
    return corvel_dingtalk_test::column_of(
        database, "SELECT platform_id || ' ' || conversation_id || ' ' || coalesce(taken_by, 'on') FROM reactions "
                  "ORDER BY platform_id");
  }
  // "{openMsgId} {openConversationId}" for every thinking reaction the sandbox shows on a message.
  std::vector<std::string> on_in_sandbox() const {
    std::vector<std::string> on;
    const Json shown = Json::parse(program_.sandbox.get_control("reactions").body);
    for (const auto& reaction : shown["reactions"]) {
      EXPECT_EQ(reaction["emotionName"], THINKING);
      on.push_back(reaction["openMsgId"].get<std::string>() + " " + reaction["openConversationId"].get<std::string>());
    }
    return on;
  }
  std::size_t calls_to(const char* path) const {
    return Json::parse(program_.sandbox.get_control(std::string("requests?path=") + path).body)["requests"].size();
  }
};

TEST_P(React, InboxReactPutsOneOnEachMessageHandedOutAndReplyTakesItBack) {
  receive_three();
  auto peek = program_.run({"inbox", "--react", "--peek"});
  EXPECT_EQ(peek.status, 0) << peek.err;
  EXPECT_EQ(calls_to(PUT_PATH), 0u) << "a peek hands nothing out";

  auto drained = program_.run({"inbox", "--react", "--json", "--ids"});
  EXPECT_EQ(drained.status, 0);
  EXPECT_EQ(drained.err, "");
  EXPECT_EQ(std::ranges::count(drained.out, '\n'), 2) << drained.out;
  // The unlisted sender's message is handed out unseen: nobody picked it up.
  EXPECT_EQ(on_in_sandbox(), (std::vector<std::string>{std::string("m-chat ") + CHAT, std::string("m-group ") + GROUP}));
  EXPECT_EQ(journaled(), (std::vector<std::string>{std::string("m-chat ") + CHAT + " on",
                                                    std::string("m-group ") + GROUP + " on"}));
  EXPECT_EQ(program_.run({"inbox", "--react"}).out, "") << "nothing new, nothing put";
  EXPECT_EQ(calls_to(PUT_PATH), 2u);

  auto replied = program_.run({"reply", "m-chat", "done"});
  EXPECT_EQ(replied.status, 0) << replied.err;
  EXPECT_EQ(replied.err, "disclosure prepended (first contact in 24h)\n");
  EXPECT_EQ(on_in_sandbox(), (std::vector<std::string>{std::string("m-group ") + GROUP}));
  EXPECT_EQ(journaled(), (std::vector<std::string>{std::string("m-chat ") + CHAT + " reply",
                                                    std::string("m-group ") + GROUP + " on"}));
  // A second answer finds nothing to take back.
  EXPECT_EQ(program_.run({"reply", "m-chat", "more"}).status, 0);
  EXPECT_EQ(calls_to(TAKE_PATH), 1u);
}

TEST_P(React, ReactPutsOneAndReactDoneTakesItBack) {
  receive_three();
  const auto sent = program_.run({"send", OWNER, "from the robot"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const std::string sent_id = sent.out.substr(sent.out.rfind(' ') + 1, sent.out.size() - sent.out.rfind(' ') - 2);
  const std::string unknown = "the journal has no received message ";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> on;
  } cases[] = {
      {"put", {"react", "m-chat"}, 0, "reacted m-chat\n", "", {std::string("m-chat ") + CHAT}},
      {"put again", {"react", "--json", "m-chat"}, 0,
       std::string(R"({"reacted":"m-chat","reaction":")") + THINKING + "\"}\n", "", {std::string("m-chat ") + CHAT}},
      {"in a group", {"react", "m-group"}, 0, "reacted m-group\n", "",
       {std::string("m-chat ") + CHAT, std::string("m-group ") + GROUP}},
      {"take back", {"react", "--done", "m-chat"}, 0, "took back m-chat\n", "", {std::string("m-group ") + GROUP}},
      {"take back again", {"react", "--done", "m-chat"}, 1, "",
       "corvel-dingtalk: react: no reaction of the robot's is on \"m-chat\" (none was put, or it was taken back)\n",
       {std::string("m-group ") + GROUP}},
      {"json take back", {"react", "--done", "--json", "m-group"}, 0, "{\"taken_back\":\"m-group\"}\n", "", {}},
      {"unknown id", {"react", "msgNoSuch"}, 1, "",
       "corvel-dingtalk: react: " + unknown + "\"msgNoSuch\" (see `recent --ids`)\n", {}},
      {"the robot's own send", {"react", sent_id}, 1, "",
       "corvel-dingtalk: react: " + unknown + "\"" + sent_id + "\" (see `recent --ids`)\n", {}},
      {"a sender id", {"react", OWNER}, 1, "",
       "corvel-dingtalk: react: " + unknown + "\"" + OWNER + "\" (see `recent --ids`)\n", {}},
      {"control characters", {"react", "m-chat\x1b[2J\n"}, 1, "",
       "corvel-dingtalk: react: " + unknown + "\"m-chat\\u{1b}[2J\\n\" (see `recent --ids`)\n", {}},
      {"SQL", {"react", "m-chat' OR '1'='1"}, 1, "",
       "corvel-dingtalk: react: " + unknown + "\"m-chat' OR '1'='1\" (see `recent --ids`)\n", {}},
      {"too long", {"react", std::string(600, 'm')}, 1, "",
       "corvel-dingtalk: react: " + unknown + "\"" + std::string(600, 'm') + "\" (see `recent --ids`)\n", {}},
      {"no id", {"react", "--done"}, 1, "", "corvel-dingtalk: usage: dingtalk react [--done] <message-id>\n", {}},
      {"two ids", {"react", "m-chat", "m-group"}, 1, "",
       "corvel-dingtalk: usage: dingtalk react [--done] <message-id>\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = program_.run(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(on_in_sandbox(), c.on);
  }
  // Only the calls that named a received message reached DingTalk.
  EXPECT_EQ(calls_to(PUT_PATH), 3u);
  EXPECT_EQ(calls_to(TAKE_PATH), 2u);
}

// What DingTalk refuses, or never answers, is one warning line: the drain's lines and status are
// those of a drain without --react, and only a put that may have been done stays journaled.
TEST_P(React, AFailedReactionChangesNothingOfTheDrain) {
  receive({from_owner_one_to_one()});
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    Json script;  // for the put's path, when not null
    std::string warning;
    std::vector<std::string> journaled;
  } cases[] = {
      // A server error may have been done: the listeners take it back in time.
      {"an English name", {{"CORVEL_DINGTALK_REACTION_NAME", "Thinking"}}, nullptr,
       "inbox --react: putting the reaction on m-chat: transport: dingtalk server error 500 (systemError)",
       {std::string("m-chat ") + CHAT + " on"}},
      {"a refusal", {}, Json{{"status", 400}, {"body", Json{{"code", "InvalidParameter"}, {"message", "no"}}}},
       "inbox --react: putting the reaction on m-chat: ", {}},
      {"throttled", {}, Json{{"status", 429}, {"body", Json{{"code", "Throttling"}, {"message", "slow down"}}}},
       "inbox --react: putting the reaction on m-chat: transport: rate limited (Throttling)", {}},
      {"a connection dropped", {}, Json{{"drop", true}},
       "inbox --react: putting the reaction on m-chat: transport: ", {std::string("m-chat ") + CHAT + " on"}},
      // What DingTalk answers is read strictly too.
      {"an answer that did nothing", {}, Json{{"status", 200}, {"body", Json{{"result", false}}}},
       "inbox --react: putting the reaction on m-chat: rejected by the platform: dingtalk answered that it did nothing",
       {}},
      // A proxy's page: nobody knows what DingTalk did.
      {"an answer that is not JSON", {}, Json{{"status", 200}, {"body", "<html>ok</html>"}, {"contentType", "text/html"}},
       "inbox --react: putting the reaction on m-chat: ", {std::string("m-chat ") + CHAT + " on"}},
      {"an answer that is a list", {}, Json{{"status", 200}, {"body", Json::array({1, 2})}}, "", {std::string("m-chat ") + CHAT + " on"}},
      {"reactions off", {{"CORVEL_DINGTALK_REACTIONS", "off"}}, nullptr, "", {}},
      {"a path that is no path", {{"CORVEL_DINGTALK_REACTION_PUT_PATH", "/v1.0/../x?y"}}, nullptr,
       "inbox --react: no reaction was put on the 1 message(s): CORVEL_DINGTALK_REACTION_PUT_PATH must be a path", {}},
      {"no credentials", {{"DINGTALK_CLIENT_ID", ""}, {"DINGTALK_CLIENT_SECRET", ""}}, nullptr,
       "inbox --react: no reaction was put on the 1 message(s): ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is new again each time.
    {
      auto database = journal();
      ASSERT_TRUE(database.execute("DELETE FROM reactions").has_value());
      ASSERT_TRUE(database.execute(on_postgres() ? "UPDATE messages SET claimed = 0"
                                                 : "DELETE FROM meta WHERE key = 'dispatch_cursor'").has_value());
    }
    if (!c.script.is_null()) {
      Json script = c.script;
      script["path"] = PUT_PATH;
      ASSERT_EQ(program_.sandbox.post_control("script", script.dump()).status, 200);
    }
    auto saved = program_.env;
    for (const auto& [name, value] : c.env) program_.env[name] = value;
    auto drained = program_.run({"inbox", "--react"});
    program_.env = saved;
    EXPECT_EQ(drained.status, 0);
    EXPECT_EQ(drained.out, "[owner] Sandbox User: one to one\n");
    if (c.warning.empty()) {
      EXPECT_EQ(drained.err, "");
    } else {
      EXPECT_TRUE(drained.err.starts_with("corvel-dingtalk: warning: " + c.warning)) << drained.err;
      EXPECT_EQ(std::ranges::count(drained.err, '\n'), 1) << drained.err;
    }
    EXPECT_EQ(journaled(), c.journaled);
    EXPECT_EQ(on_in_sandbox(), std::vector<std::string>{});
  }
}

// Reactions older than the bound go, each taken back by one of the two listeners that start at
// once; a young one stays.
TEST_P(React, ListenersTakeBackOldReactionsOnceBetweenThem) {
  receive_three();
  for (const char* id : {"m-chat", "m-group"}) ASSERT_EQ(program_.run({"react", id}).status, 0);
  {
    auto database = journal();
    ASSERT_TRUE(database.execute("UPDATE reactions SET put_at = put_at - 1801").has_value());
  }
  ASSERT_EQ(program_.run({"react", "m-stranger"}).status, 0);
  ASSERT_EQ(on_in_sandbox().size(), 3u);

  corvel_test::Child first(program_.invocation({"listen", "--quiet"}));
  corvel_test::Child second(program_.invocation({"listen", "--quiet"}));
  ASSERT_TRUE(program_.sandbox.wait_for_connections(2));
  EXPECT_TRUE(program_.sandbox.wait_for("reactions", [](const std::string& body) {
    return Json::parse(body)["reactions"].size() == 1;
  })) << program_.sandbox.get_control("reactions").body;
  EXPECT_EQ(stop(first).status, 0);
  EXPECT_EQ(stop(second).status, 0);

  EXPECT_EQ(on_in_sandbox(), (std::vector<std::string>{"m-stranger cidSandboxChatOther"}));
  EXPECT_EQ(calls_to(TAKE_PATH), 2u) << "each old reaction taken back once";
  auto database = journal();
  EXPECT_EQ(corvel_dingtalk_test::column_of(database, "SELECT platform_id || ' ' || coalesce(substr(taken_by, 1, 9), 'on') "
                                                      "FROM reactions ORDER BY platform_id"),
            (std::vector<std::string>{"m-chat listener:", "m-group listener:", "m-stranger on"}));
}

// A listener takes back at most five a round, a round every ten seconds (30 calls a minute): of
// seven old reactions, five go at once and two a round later.
TEST_P(React, AListenerTakesBackAtMostFiveARound) {
  std::vector<Json> messages;
  for (int n = 0; n < 7; ++n) {
    messages.push_back(Json{{"msgId", "m" + std::to_string(n)}, {"text", "hello"}, {"conversationId", CHAT},
                            {"senderStaffId", OWNER}});
  }
  receive(messages);
  for (int n = 0; n < 7; ++n) ASSERT_EQ(program_.run({"react", "m" + std::to_string(n)}).status, 0);
  {
    auto database = journal();
    ASSERT_TRUE(database.execute("UPDATE reactions SET put_at = put_at - 1801").has_value());
  }
  auto listener = start({"--quiet"});
  EXPECT_TRUE(program_.sandbox.wait_for(
      "reactions", [](const std::string& body) { return Json::parse(body)["reactions"].empty(); },
      std::chrono::seconds(40)));
  EXPECT_EQ(stop(listener).status, 0);
  EXPECT_EQ(calls_to(TAKE_PATH), 7u);
  // The second round begins ten seconds after the first ended.
  auto database = journal();
  EXPECT_EQ(corvel_dingtalk_test::column_of(
                database, "SELECT count(*) FROM reactions WHERE taken_at <= (SELECT min(taken_at) FROM reactions) + 9"),
            std::vector<std::string>{"5"});
}

INSTANTIATE_TEST_SUITE_P(Journals, React, testing::Values("sqlite", "postgres"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace corvel_dingtalk
