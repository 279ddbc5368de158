#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "journal_fixture.hpp"
#include "program.hpp"
#include "sandbox_program.hpp"
#include "sent_rows.hpp"
#include "corvel_test/terminal.hpp"
#include "usage.hpp"

// What each verb does with the command line as typed: help, options it does not know, "=" values
// and words that would be lost.
namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Program;
using corvel_dingtalk_test::SandboxProgram;

using Line = std::vector<std::string>;

// A run with its standard streams on a pseudo-terminal, for what the program says only to a
// person at one.
corvel_test::Outcome on_terminal(const Program& program, const Line& line) {
  corvel_test::Terminal terminal(program.invocation(line), program.home);
  return terminal.finish(std::chrono::minutes(1));
}

TEST(CommandLine, HelpAfterAVerbPrintsItsUsageAndDoesNothingElse) {
  Program program;
  corvel_dingtalk_test::store_all(program.journal_file(),
                                  {{.platform_id = "m1", .from_id = "staff-0001", .body = "hello", .at = 1}});
  program.run({"allow", "add", "staff-0001", "--role", "owner"});
  struct Case {
    Line line;
    std::string first_line;
  };
  const std::vector<Case> cases{
      {{"inbox", "--help"}, "  inbox [--json] [--peek] [--all-roles]\n"},
      {{"inbox", "--json", "-h"}, "  inbox [--json] [--peek] [--all-roles]\n"},
      {{"listen", "--help"}, "  listen [--quiet]                    hold the Stream Mode socket and record every\n"},
      {{"status", "--help"}, "  status [--json]                     credentials present? robot alive? who may command?\n"},
      {{"recall", "-h"}, "  recall <id>                         take back a send by the id it printed\n"},
      {{"import", "-h"}, "  import <file|->                     put back the messages listen could not store\n"},
      {{"send", "staff-0001", "--help"}, "  send <to> \"<text>\"                  as the robot. <to> is a staff id (a person in\n"},
      {{"recent", "--help"}, "  recent [N] [--all] [--json]         read them back (own sends hidden unless --all)\n"},
      {{"allow", "rm", "staff-0001", "-h"}, "  allow [list|add <id> --role R [--name N]|rm <id>]\n"},
      {{"completions", "--help"}, "  version | completions bash|zsh|fish the version; a shell's completion script\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::PrintToString(test.line));
    auto outcome = program.run(test.line);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.out.starts_with(test.first_line)) << outcome.out;
    EXPECT_NE(outcome.out.find("\n  options: "), std::string::npos) << outcome.out;
    // Only the verb's own lines.
    EXPECT_EQ(outcome.out.find("corvel dingtalk — "), std::string::npos);
  }
  // Nothing was claimed, nothing removed.
  EXPECT_EQ(corvel_dingtalk_test::stored_cursor(program.journal_file()), std::nullopt);
  EXPECT_NE(program.run({"allow"}).out.find("staff-0001"), std::string::npos);
  // The value of an option, and what follows "--", are no call for help.
  EXPECT_EQ(program.run({"recent", "--", "-h"}).status, 1);
  // An option only the scripts and tests use is not offered.
  EXPECT_EQ(program.run({"service", "--help"}).out.find("--platform"), std::string::npos);
  // `help` before a verb is the whole text, as it always was.
  EXPECT_EQ(program.run({"help", "inbox", "--help"}).out, std::string(USAGE) + "\n");
}

TEST(CommandLine, InboxRefusesAnOptionItDoesNotKnowAndClaimsNothing) {
  Program program;
  corvel_dingtalk_test::store_all(program.journal_file(),
                                  {{.platform_id = "m1", .from_id = "staff-0001", .body = "hello", .at = 1}});
  program.run({"allow", "add", "staff-0001", "--role", "owner"});
  for (const Line& line : {Line{"inbox", "--peak"}, Line{"inbox", "--json", "--wait=1", "--al-roles"}}) {
    SCOPED_TRACE(testing::PrintToString(line));
    auto outcome = program.run(line);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("corvel-dingtalk: inbox: unknown option --"));
    EXPECT_NE(outcome.err.find("its options: --json, --peek, --all-roles, --wait …, --ids"), std::string::npos);
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1);
  }
  EXPECT_EQ(corvel_dingtalk_test::stored_cursor(program.journal_file()), std::nullopt);
  // After "--" it is no option: ignored, and the inbox drains.
  auto drained = program.run({"inbox", "--", "--peak"});
  EXPECT_EQ(drained.status, 0) << drained.err;
  EXPECT_NE(drained.out.find("hello"), std::string::npos);
}

TEST(CommandLine, OtherVerbsIgnoreAnUnknownOptionSayingSoOnlyToATerminal) {
  Program program;
  corvel_dingtalk_test::store_all(program.journal_file(),
                                  {{.platform_id = "m1", .from_id = "staff-0001", .body = "hello", .at = 1}});
  const std::vector<Line> lines{{"recent", "--jsn"}, {"allow", "list", "--verbose"}, {"version", "--short"}};
  for (const Line& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    auto piped = program.run(line);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    auto typed = on_terminal(program, line);
    EXPECT_EQ(typed.status, 0);
    const std::string said = "corvel-dingtalk: " + line[0] + ": ignoring " + line.back() + ", which is not one of its options (";
    EXPECT_NE(typed.out.find(said), std::string::npos) << typed.out;
  }
  // What the completion scripts ask for is no stranger.
  auto asked = on_terminal(program, {"completions", "--ids", "messages"});
  EXPECT_EQ(asked.out, "m1\r\n");
}

TEST(CommandLine, AnOptionJoinedToItsValueByAnEqualsSignIsTheSameOption) {
  Program program;
  auto added = program.run({"allow", "add", "staff-0001", "--role=owner", "--name=Ann Lee"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "allowed staff-0001 as owner\n");
  EXPECT_NE(program.run({"allow"}).out.find("staff-0001       Ann Lee"), std::string::npos);
  // An option that takes no value keeps its whole word, and after "--" nothing is split.
  EXPECT_TRUE(program.run({"allow", "add", "--", "x=y", "--role=owner"})
                  .err.starts_with("corvel-dingtalk: --role is required. Choose one:\n"));
}

TEST(CommandLine, WordsThatWouldBeLostAreRefusedWithNothingSent) {
  SandboxProgram program;
  struct Case {
    Line line;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"send", "staff-0001", "the", "build", "is", "green"},
       "send: the text is more than one argument — quote it as one: corvel-dingtalk send staff-0001 \"the build is "
       "green\""},
      {{"send", "--markdown", "staff-0001", "**the**", "build", "--title", "T"},
       "send: the text is more than one argument — quote it as one: corvel-dingtalk send staff-0001 \"**the** build\""},
      {{"send", "--image", "pic.png", "staff-0001", "caption"},
       "send: a picture or file goes without text — send \"caption\" as a message of its own"},
      {{"send", "--title", "T", "staff-0001", "x"},
       "send: --title names a markdown message — add --markdown, or leave --title out"},
      {{"send", "--title", "T", "staff-0001"}, "send: --title names a markdown message — add --markdown, or leave --title out"},
      {{"reply", "m1", "thanks", "a", "lot"},
       "reply: the text is more than one argument — quote it as one: corvel-dingtalk reply m1 \"thanks a lot\""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::PrintToString(test.line));
    auto outcome = program.run(test.line);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "corvel-dingtalk: " + test.error + "\n");
  }
  EXPECT_TRUE(corvel_dingtalk_test::sent_messages(program).empty());
  EXPECT_FALSE(std::filesystem::exists(program.fleet / "config" / "disclosures.json"));
  // Quoted, and after "--", the same words go.
  auto sent = program.run({"send", "--", "staff-0001", "-h"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  ASSERT_EQ(corvel_dingtalk_test::sent_messages(program).size(), 1u);
  // Verbs with one operand keep ignoring what follows it.
  EXPECT_EQ(program.run({"recent", "5", "extra"}).status, 0);
}

}  // namespace
}  // namespace corvel_dingtalk
