// `ask` against the sandbox with real listeners: the first allowed tap decides, once, whichever
// listener it reaches; every other tap is journaled and changes nothing; an unanswered question
// expires; a decision can be read later.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <string>
#include <vector>

#include "journal_columns.hpp"
#include "listen_journals.hpp"
#include "sent_rows.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Listen;
using corvel_dingtalk_test::DISCLOSURE;
using corvel_dingtalk_test::NOTICE;
using Json = nlohmann::json;

constexpr const char* ASK_OWNER = "staff-0001";
constexpr const char* ASK_STRANGER = "staff-0002";
constexpr const char* ASK_GROUP = "cidSandboxGroup01";

// On both journals: a SQLite file, and PostgreSQL, where the listeners' commits reach a waiting
// `ask` as notifications.
class Ask : public corvel_dingtalk_test::ListenOnBothJournals {
 protected:
  void SetUp() override {
    ListenOnBothJournals::SetUp();
    program_.env["CORVEL_DINGTALK_ASK_TEMPLATE"] = "sandbox.question.schema";
    ASSERT_EQ(program_.run({"allow", "add", ASK_OWNER, "--role", "owner"}).status, 0);
  }
  corvel_test::Child ask(std::vector<std::string> args) {
    args.insert(args.begin(), "ask");
    return corvel_test::Child(program_.invocation(std::move(args)));
  }
  std::vector<std::string> taps_journaled() {
    auto journal = this->journal();
    // The taps of one test come a second apart at most; the frame ids are random, so the order is
    // the outcome's, which the tests choose.
    return corvel_dingtalk_test::column_of(journal, "SELECT user_id || ' ' || coalesce(choice, '-') || ' ' || outcome "
                                                    "FROM question_taps ORDER BY outcome");
  }
};

TEST_P(Ask, TheFirstAllowedTapDecidesOnceAndTheCardShowsIt) {
  auto listener = start({"--quiet"});
  auto asking = ask({ASK_GROUP, "Deploy to production?", "--choice", "Yes", "--choice", "No", "--wait", "60", "--json"});
  const Json question = card();
  const std::string id = question["outTrackId"];
  EXPECT_EQ(question["template"], "sandbox.question.schema");
  // The card is the group's first message of the day: it discloses, as every other first message does.
  EXPECT_EQ(question["variables"]["question"], DISCLOSURE + "\n\nDeploy to production?");
  EXPECT_EQ(question["variables"]["choices"], R"(["Yes","No"])");

  tap(id, ASK_STRANGER, "Yes");
  tap(id, ASK_OWNER, "No");
  auto outcome = program_.record(asking.wait());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, NOTICE);
  const auto lines = outcome.out.substr(0, outcome.out.find('\n'));
  EXPECT_EQ(lines, "accepted " + id);
  const Json answer = Json::parse(outcome.out.substr(outcome.out.find('\n') + 1));
  EXPECT_EQ(answer["card"], id);
  EXPECT_EQ(answer["choice"], "No");
  EXPECT_EQ(answer["by"], ASK_OWNER);
  EXPECT_EQ(answer["role"], "owner");

  tap(id, ASK_OWNER, "Yes");
  EXPECT_EQ(taps_journaled(), (std::vector<std::string>{std::string(ASK_OWNER) + " No decided",
                                                         std::string(ASK_OWNER) + " Yes late",
                                                         std::string(ASK_STRANGER) + " Yes refused"}));
  EXPECT_EQ(card()["variables"]["decision"], std::string("No \u2014 ") + ASK_OWNER);
  auto result = program_.run({"ask", "--result", id});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "No\n");
  // The card is the robot's send, with its question and the answer as keys of their own.
  auto recent = program_.run({"recent", "--all", "--json"});
  ASSERT_EQ(recent.status, 0) << recent.err;
  const std::string last_line = recent.out.substr(recent.out.rfind('\n', recent.out.size() - 2) + 1);
  const Json sent = Json::parse(last_line);
  EXPECT_EQ(sent["from_me"], true);
  EXPECT_EQ(sent["question"], (Json{{"card", id}, {"choices", {"Yes", "No"}}}));
  EXPECT_EQ(sent["answer"]["choice"], "No");
  EXPECT_EQ(sent["answer"]["by"], ASK_OWNER);
  EXPECT_EQ(stop(listener).status, 0);
}

// Without a template the question goes as markdown with the choices numbered, and the answer is the
// next message of an allowed person in that chat that names a choice; "approved" names none.
TEST_P(Ask, WithoutATemplateTheNextMessageNamingAChoiceAnswers) {
  program_.env.erase("CORVEL_DINGTALK_ASK_TEMPLATE");
  auto listener = start({"--quiet"});
  auto asking = ask({ASK_GROUP, "Which region?", "--choice", "Europe", "--choice", "Asia", "--wait", "60"});
  Json sent;
  ASSERT_TRUE(program_.sandbox.wait_for("messages", [&](const std::string& body) {
    const auto messages = Json::parse(body)["messages"];
    for (const auto& message : messages) {
      if (message["kind"] == "group") sent = message;
    }
    return !sent.is_null();
  }));
  EXPECT_EQ(sent["msgKey"], "sampleMarkdown");
  const std::string text = Json::parse(sent["msgParam"].get<std::string>())["text"];
  EXPECT_NE(text.find("Which region?\n\n1. Europe\n2. Asia\n"), std::string::npos) << text;
  const auto say = [&](const char* who, const char* text) {
    push(Json{{"text", text}, {"conversationType", "2"}, {"conversationId", ASK_GROUP}, {"senderStaffId", who}}.dump());
  };
  say(ASK_STRANGER, "1");
  say(ASK_OWNER, "approved");
  say(ASK_OWNER, " asia ");
  auto outcome = program_.record(asking.wait());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "accepted " + sent["processQueryKey"].get<std::string>() + "\nAsia\n");
  EXPECT_EQ(outcome.err,
            "corvel-dingtalk: warning: CORVEL_DINGTALK_ASK_TEMPLATE is not set: the question goes as markdown, and the "
            "answer is the next message from someone allowed in that chat that names a choice (its number or its "
            "words)\ndisclosure prepended (first contact in 24h)\n");
  EXPECT_EQ(stop(listener).status, 0);
}

// The card update that shows a decision goes out on a thread of its own: a card API that takes
// its time holds up no message's store (nor so its acknowledgement).
TEST_P(Ask, ASlowCardUpdateHoldsUpNoMessage) {
  auto listener = start({"--quiet"});
  auto asking = ask({ASK_OWNER, "Go ahead?", "--choice", "Go", "--wait", "60"});
  const std::string id = card()["outTrackId"];
  ASSERT_EQ(program_.sandbox.post_control("script", R"({"path":"/v1.0/card/instances","delayMs":15000})").status, 200);
  tap(id, ASK_OWNER, "Go");
  EXPECT_EQ(program_.record(asking.wait()).status, 0);
  push(Json{{"text", "meanwhile"}, {"senderStaffId", ASK_OWNER}}.dump());
  EXPECT_TRUE(wait_for_robot_acks(1)) << "the message waited for the card update";
  EXPECT_EQ(stop(listener).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Journals, Ask, testing::Values("sqlite", "postgres"));

// DingTalk gives each push to one of the app's connections: the decision is the same whichever
// listener journals it.
TEST_P(Ask, ATapReachingTheOtherListenerDecides) {
  auto first = start({"--quiet"});
  corvel_test::Child second(program_.invocation({"listen", "--quiet"}));
  ASSERT_TRUE(program_.sandbox.wait_for_connections(2));
  auto asking = ask({ASK_OWNER, "Restart the queue?", "--choice", "Restart", "--choice", "Leave it", "--wait", "60"});
  const std::string id = card()["outTrackId"];
  tap(id, ASK_OWNER, "Leave it", Json{{"connection", 2}});
  auto outcome = program_.record(asking.wait());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "accepted " + id + "\nLeave it\n");
  EXPECT_EQ(stop(first).status, 0);
  EXPECT_EQ(stop(second).status, 0);
}

TEST_P(Ask, AnUnansweredQuestionExpiresAndTheCardSaysSo) {
  auto listener = start({"--quiet"});
  auto outcome = program_.record(ask({ASK_OWNER, "Still there?", "--choice", "Yes", "--wait", "1"}).wait());
  const std::string id = card()["outTrackId"];
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "accepted " + id + "\n");
  const std::string expired = "corvel-dingtalk: ask: no answer to " + id + " in time; the question has expired\n";
  EXPECT_EQ(outcome.err, NOTICE + expired);
  EXPECT_EQ(card()["variables"]["decision"], "expired: no answer in time");
  tap(id, ASK_OWNER, "Yes");
  EXPECT_EQ(taps_journaled(), (std::vector<std::string>{std::string(ASK_OWNER) + " Yes late"}));
  auto result = program_.run({"ask", "--result", id});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, expired);
  EXPECT_EQ(stop(listener).status, 0);
}

// A run that does not wait leaves the question open for a listener to decide; --result reads it.
TEST_P(Ask, WithoutWaitingTheResultIsReadLater) {
  auto listener = start({"--quiet"});
  auto asked = program_.run({"ask", ASK_OWNER, "Ship it?", "--choice", "Ship", "--choice", "Hold", "--wait", "0", "--from", ASK_OWNER});
  ASSERT_EQ(asked.status, 0) << asked.err;
  const std::string id = card()["outTrackId"];
  EXPECT_EQ(asked.out, "accepted " + id + "\n");
  auto pending = program_.run({"ask", "--result", id});
  EXPECT_EQ(pending.status, 1);
  EXPECT_EQ(pending.err, "corvel-dingtalk: " + id + " has no answer yet\n");
  tap(id, ASK_OWNER, "Hold");
  auto result = program_.run({"ask", "--result", id, "--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Json::parse(result.out)["choice"], "Hold");
  EXPECT_EQ(stop(listener).status, 0);
}

using AskArguments = Listen;

TEST_F(AskArguments, RefusesWhatCannotBeAsked) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"ask", ASK_OWNER, "Deploy?"}, "ask: give the choices with --choice, one each"},
      {{"ask", ASK_OWNER, "Deploy?", "--choice", "Yes", "--choice", "Yes"}, "ask: the choice \"Yes\" is given twice"},
      {{"ask", ASK_OWNER, " ", "--choice", "Yes"}, "ask: the question is empty"},
      {{"ask", ASK_OWNER, "Deploy?", "--choice", "Yes", "--wait", "soon"},
       "ask: --wait takes a number of seconds from 0 to 604800"},
      {{"ask", "--result", "corvel-nothing"}, "ask: corvel-nothing is no question this program asked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto outcome = program_.run(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "corvel-dingtalk: " + c.error + "\n");
  }
  tokens_ = corvel_dingtalk_test::Tokens::none;
}

}  // namespace
}  // namespace corvel_dingtalk
