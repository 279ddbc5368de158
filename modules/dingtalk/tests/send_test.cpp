#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sent_rows.hpp"
#include "sandbox_program.hpp"
#include "secret_leak.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::SandboxProgram;
using corvel_dingtalk_test::Tokens;
using corvel_dingtalk_test::expect_no_secret_leaked;
using corvel_dingtalk_test::Json;

using corvel_dingtalk_test::DISCLOSURE;
using corvel_dingtalk_test::NOTICE;
using corvel_dingtalk_test::journal_rows;
using corvel_dingtalk_test::sent_messages;

TEST(Send, FirstContactDisclosesThenTheJournalAndLedgerRecordIt) {
  SandboxProgram program;
  auto first = program.run({"send", "staff-0001", "the build is green\nall of it"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, NOTICE);
  auto sent = sent_messages(program);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["kind"], "user");
  EXPECT_EQ(sent[0]["content"], DISCLOSURE + "\n\nthe build is green\nall of it");
  EXPECT_EQ(first.out, "accepted " + sent[0]["processQueryKey"].get<std::string>() + "\n");

  auto second = program.run({"send", "staff-0001", "and deployed"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(sent_messages(program)[1]["content"], "and deployed");

  auto rows = journal_rows(program.journal_file());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].platform_id, "staff-0001:" + sent[0]["processQueryKey"].get<std::string>());
  EXPECT_EQ(rows[0].from_id, program.client_id);
  EXPECT_EQ(rows[0].display, std::nullopt);
  EXPECT_EQ(rows[0].is_group, 0);
  EXPECT_EQ(rows[0].from_me, 1);
  EXPECT_EQ(rows[0].body, DISCLOSURE + "\n\nthe build is green\nall of it");
  EXPECT_TRUE(std::filesystem::exists(program.fleet / "config" / "disclosures.json"));

  // A message the program sent is never handed to the dispatch loop.
  program.run({"allow", "add", program.client_id, "--role", "owner"});
  EXPECT_EQ(program.run({"inbox", "--all-roles"}).out, "");
  expect_no_secret_leaked(program, Tokens::issued);
}

TEST(Send, TheDisclosureNamesTheOperatorTheSettingNames) {
  const struct {
    const char* setting;
    std::string named;
  } cases[] = {{nullptr, "Halvorn"}, {"  ", "Halvorn"}, {" Ann's\nteam ", "Ann's team"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    SandboxProgram program;
    if (c.setting) program.env["CORVEL_DINGTALK_OPERATOR"] = c.setting;
    ASSERT_EQ(program.run({"send", "staff-0001", "hi"}).status, 0);
    EXPECT_EQ(sent_messages(program)[0]["content"],
              "[This conversation includes an AI assistant operated by " + c.named +
                  "; messages may be written or drafted by AI.]\n\nhi");
  }
}

TEST(Send, OnlyTargetsStartingWithLowerCaseCidGoToAGroup) {
  SandboxProgram program;
  program.sandbox.post_control("staff", R"({"known":["CIDAbC","ci","xcid"]})");
  program.sandbox.post_control("groups", R"({"known":["cidAbC"]})");
  for (std::string target : {"cidAbC", "CIDAbC", "ci", "xcid"}) {
    auto outcome = program.run({"send", target, "hi"});
    EXPECT_EQ(outcome.status, 0) << target << ": " << outcome.err;
  }
  auto sent = sent_messages(program);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["kind"], "group");
  EXPECT_EQ(sent[0]["openConversationId"], "cidAbC");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(sent[i]["kind"], "user") << i;
  // Even a group send is recorded as from the robot, not as a group message.
  for (const auto& row : journal_rows(program.journal_file())) EXPECT_EQ(row.is_group, 0);
  expect_no_secret_leaked(program, Tokens::issued);
}

TEST(Send, ARefusedSendLeavesNoTrace) {
  SandboxProgram program;
  auto outcome = program.run({"send", "nobody-we-know", "hi"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.starts_with("corvel-dingtalk: rejected by the platform: ")) << outcome.err;
  EXPECT_TRUE(journal_rows(program.journal_file()).empty());
  EXPECT_FALSE(std::filesystem::exists(program.fleet / "config" / "disclosures.json"));
  // The next attempt discloses again.
  EXPECT_EQ(program.run({"send", "staff-0001", "hi"}).err, NOTICE);
  expect_no_secret_leaked(program, Tokens::issued);
}

TEST(Send, ALedgerEntryCoversTheConversationForADay) {
  SandboxProgram program;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  corvel_test::write_file(program.fleet / "config" / "disclosures.json",
                          "{\"last\": {\"dingtalk:staff-0001\": " + std::to_string(now - 86000) +
                              ", \"dingtalk:staff-0002\": " + std::to_string(now - 86402) + "}}");
  // Private, as the program makes it: a ledger open to others is tightened with a warning.
  std::filesystem::permissions(program.fleet / "config" / "disclosures.json", std::filesystem::perms(0600));
  EXPECT_EQ(program.run({"send", "staff-0001", "hi"}).err, "");
  EXPECT_EQ(program.run({"send", "staff-0002", "hi"}).err, NOTICE);
  expect_no_secret_leaked(program, Tokens::issued);
}

TEST(Send, AnEmptySendIdIsStillAccepted) {
  SandboxProgram program;
  program.sandbox.post_control("script", R"({"path":"/v1.0/robot/oToMessages/batchSend","body":{"processQueryKey":""}})");
  auto outcome = program.run({"send", "staff-0002", "hi"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "accepted \n");
  auto rows = journal_rows(program.journal_file());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].platform_id.starts_with("staff-0002:sent-")) << rows[0].platform_id;
  expect_no_secret_leaked(program, Tokens::issued);
}

TEST(Send, ArgumentAndCredentialErrors) {
  SandboxProgram program;
  for (std::vector<std::string> args : {std::vector<std::string>{"send"}, {"send", "staff-0001"}}) {
    auto outcome = program.run(args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "corvel-dingtalk: usage: dingtalk send <staff-id|cid…> \"<text>\"\n");
  }
  program.env.erase("DINGTALK_CLIENT_SECRET");
  auto outcome = program.run({"send", "staff-0001", "hi"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "corvel-dingtalk: no credential — set DINGTALK_CLIENT_SECRET or store "
                             "`dingtalk-client-secret` (from your app on open-dev.dingtalk.com)\n");
  EXPECT_EQ(Json::parse(program.requests())["requests"].size(), 0u);
  expect_no_secret_leaked(program, Tokens::none);
}

}  // namespace
}  // namespace corvel_dingtalk
