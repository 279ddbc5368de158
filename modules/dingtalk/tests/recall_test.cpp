// `recall`: taking back the program's own sends, against the sandbox, and how `recent --all`
// shows them afterwards.

#include <gtest/gtest.h>

#include <string>

#include "journal_fixture.hpp"
#include "sandbox_program.hpp"
#include "secret_leak.hpp"
#include "sent_rows.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::expect_no_secret_leaked;
using corvel_dingtalk_test::Json;
using corvel_dingtalk_test::SandboxProgram;
using corvel_dingtalk_test::sent_messages;
using corvel_dingtalk_test::Tokens;

// Sends `text` to `target` and gives the id `send` printed.
std::string sent_id(SandboxProgram& program, const std::string& target, const std::string& text) {
  auto outcome = program.run({"send", target, text});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(outcome.out.starts_with("accepted ")) << outcome.out;
  return outcome.out.substr(9, outcome.out.size() - 10);
}

TEST(Recall, OneToOneAndGroupSendsAreTakenBackAndMarked) {
  SandboxProgram program;
  sent_id(program, "staff-0001", "kept");
  const std::string to_user = sent_id(program, "staff-0001", "oops");
  const std::string to_group = sent_id(program, "cidSandboxGroup01", "wrong room");

  for (const auto& id : {to_user, to_group}) {
    auto outcome = program.run({"recall", id});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "recalled " + id + "\n");
  }
  auto records = sent_messages(program);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[3]["kind"], "user-recall");
  EXPECT_EQ(records[3]["successResult"], Json::array({to_user}));
  EXPECT_EQ(records[4]["kind"], "group-recall");
  EXPECT_EQ(records[4]["openConversationId"], "cidSandboxGroup01");
  EXPECT_EQ(records[4]["successResult"], Json::array({to_group}));

  const std::string robot = "→ " + program.client_id + ": ";
  auto listing = program.run({"recent", "--all"});
  EXPECT_EQ(listing.out, robot + corvel_dingtalk_test::DISCLOSURE + "\n\n  kept\n" + robot + "oops [recalled]\n" + robot +
                             corvel_dingtalk_test::DISCLOSURE + "\n\n  wrong room [recalled]\n");
  auto json = program.run({"recent", "--all", "--json"});
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = json.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(json.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(R"("from_me":true,"group":false})")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(R"("from_me":true,"group":false,"recalled":true})")) << lines[1];

  // Recalled already: DingTalk's reason comes back.
  auto twice = program.run({"recall", to_user});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "corvel-dingtalk: dingtalk refused to recall " + to_user + ": 消息已撤回 (already recalled)\n");
  expect_no_secret_leaked(program, Tokens::issued);
}

TEST(Recall, OnlyTheProgramsOwnSendsWithinADay) {
  SandboxProgram program;
  const std::string id = sent_id(program, "staff-0001", "an old message");
  corvel_dingtalk_test::store_all(program.journal_file(),
                                  {{.platform_id = "msgReceived01", .from_id = "staff-0002", .body = "hi", .at = 1}});
  const struct {
    std::string id, error;
  } unknown[] = {
      {"no-such-id", "recall: no-such-id is not a message this program sent (see `recent --all`)"},
      {"msgReceived01", "recall: msgReceived01 is not a message this program sent (see `recent --all`)"},
      {id.substr(1), "recall: " + id.substr(1) + " is not a message this program sent (see `recent --all`)"},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.id);
    auto outcome = program.run({"recall", c.id});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "corvel-dingtalk: " + c.error + "\n");
  }
  EXPECT_EQ(program.run({"recall"}).err, "corvel-dingtalk: usage: dingtalk recall <id>\n");

  program.sandbox.post_control("clock", R"({"advanceSeconds":86401})");
  auto late = program.run({"recall", id});
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.err, "corvel-dingtalk: dingtalk refused to recall " + id +
                          ": 消息已超过24小时，无法撤回 (sent more than 24 hours ago)\n");
  EXPECT_EQ(program.run({"recent", "--all"}).out.find("[recalled]"), std::string::npos);
  expect_no_secret_leaked(program, Tokens::issued);
}

TEST(Recall, WhatDingTalkCannotTakeBackIsRefusedBeforeAnyCall) {
  SandboxProgram program;
  corvel_dingtalk_test::store_all(program.journal_file(),
                                  {{.platform_id = "staff-0001:session-0123456789abcdef", .from_id = program.client_id,
                                    .body = "answered", .at = 1, .from_me = true},
                                   {.platform_id = "staff-0001:corvel-0123", .from_id = program.client_id,
                                    .body = "carded", .at = 2, .from_me = true}});
  const struct {
    std::string id, why;
  } cases[] = {
      {"session-0123456789abcdef", "was an answer through a message's session webhook, which DingTalk gives no way to take back"},
      {"staff-0001:session-0123456789abcdef",
       "was an answer through a message's session webhook, which DingTalk gives no way to take back"},
      {"corvel-0123", "is an AI card; DingTalk takes back robot messages, not cards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto outcome = program.run({"recall", c.id});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(c.why), std::string::npos) << outcome.err;
  }
  EXPECT_EQ(Json::parse(program.requests())["requests"].size(), 0u);
}

TEST(Recall, TheIdRecentShowsIsAcceptedAThrottledRecallWaitsAndJsonSaysWhat) {
  SandboxProgram program;
  const std::string id = sent_id(program, "staff-0001", "oops");
  const Json shown = Json::parse(program.run({"recent", "--all", "--json", "--ids"}).out);
  ASSERT_EQ(shown["id"], "staff-0001:" + id);
  // Another recipient's id is no match.
  EXPECT_EQ(program.run({"recall", "staff-0002:" + id}).status, 1);

  program.sandbox.post_control(
      "script", R"({"path":"/v1.0/robot/otoMessages/batchRecall","status":429,"body":{"code":"Throttling","message":"slow"}})");
  auto outcome = program.run({"recall", "--json", shown["id"]});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, R"({"recalled":")" + id + "\"}\n");
  EXPECT_NE(outcome.err.find("DingTalk is throttling the robot; recalling again in 0.5 s (attempt 2 of 5)"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(program.run({"recent", "--all"}).out.find("[recalled]"), std::string::npos);
}

}  // namespace
}  // namespace corvel_dingtalk
