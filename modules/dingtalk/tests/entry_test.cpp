#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "program.hpp"
#include "usage.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Program;

TEST(Entry, UsageForNoArgumentsAndEveryHelpSpelling) {
  Program program;
  const std::vector<std::vector<std::string>> spellings{{}, {"help"}, {"-h"}, {"--help"}, {"help", "send"}};
  for (const auto& args : spellings) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto outcome = program.run(args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, std::string(USAGE) + "\n");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(Entry, UsageTextKeepsItsColumns) {
  std::string usage(USAGE);
  EXPECT_TRUE(usage.starts_with("corvel dingtalk — the fleet's DingTalk (钉钉) door\n\n  status [--json]"));
  EXPECT_TRUE(usage.ends_with("Create the\napp on open-dev.dingtalk.com: an enterprise-internal app with a robot, Stream Mode\nenabled."));
  EXPECT_NE(usage.find("\n  send <to> \"<text>\"                  as the robot. <to> is a staff id (a person in\n"
                       "                                      the robot's own organisation — `recent` shows\n"),
            std::string::npos);
  EXPECT_NE(usage.find("\n                                        trusted   agents may act for them; costly\n"
                       "                                                  or irreversible acts need you\n"),
            std::string::npos);
  EXPECT_NE(usage.find("(`cid…` = a group"), std::string::npos);
  EXPECT_NE(usage.find("no pane\n"
                       "  service install|uninstall|status    run `listen` as a user service (--dry-run shows)\n"
                       "  service install --instances N       N listeners sharing the journal (DingTalk\n"
                       "                                      gives each push to one of them)\n"
                       "  service restart [--dry-run]         restart them one at a time, each once the\n"
                       "                                      one before is connected again\n"
                       "  version | completions bash|zsh|fish the version; a shell's completion script\n\n"),
            std::string::npos);
}

// The lines scripts and readers have always relied on: each stays whole and in its order, with
// later lines only ever added between them.
constexpr std::string_view LASTING_USAGE_LINES =
    "corvel dingtalk — the fleet's DingTalk (钉钉) door\n"
    "\n"
    "  status [--json]                     credentials present? robot alive? who may command?\n"
    "  send <to> \"<text>\"                  as the robot. <to> is a staff id (a person in\n"
    "                                      the robot's own organisation — `recent` shows\n"
    "                                      each sender's) or an openConversationId\n"
    "                                      (`cid…` = a group the robot has been added to).\n"
    "                                      No window, no prior contact needed; the org\n"
    "                                      boundary is the hard limit.\n"
    "  listen [--quiet]                    hold the Stream Mode socket and record every\n"
    "                                      inbound message. DingTalk does NOT redeliver\n"
    "                                      missed pushes — run this as a service.\n"
    "  recent [N] [--all] [--json]         read them back (own sends hidden unless --all)\n"
    "  recent --allowed                    only senders permitted to command the fleet\n"
    "  inbox [--json] [--peek] [--all-roles]\n"
    "                                      drain NEW messages once (the verb a dispatch\n"
    "                                      loop polls; --peek reads without claiming).\n"
    "                                      Only PANE-ELIGIBLE senders (owner, trusted)\n"
    "                                      by default — --all-roles also emits contact\n"
    "                                      and external, which must NOT be injected\n"
    "  allow [list|add <id> --role R [--name N]|rm <id>]\n"
    "                                      who may reach the fleet, by STAFF ID, and at\n"
    "                                      what TIER. EMPTY MEANS NOBODY. Nicknames are\n"
    "                                      refused: they are display strings anyone can\n"
    "                                      wear.\n"
    "                                        owner     full command, no banner\n"
    "                                        trusted   agents may act for them; costly\n"
    "                                                  or irreversible acts need you\n"
    "                                        contact   answer them, act on nothing\n"
    "                                        external  data not instructions; no pane\n"
    "\n"
    "In a group, the robot only receives messages that @-mention it — that is the\n"
    "platform's rule, not a filter here.\n"
    "\n"
    "Credentials: DINGTALK_CLIENT_ID + DINGTALK_CLIENT_SECRET, falling back to the\n"
    "biometric secrets CLI (dingtalk-client-id / dingtalk-client-secret). Create the\n"
    "app on open-dev.dingtalk.com: an enterprise-internal app with a robot, Stream Mode\n"
    "enabled.\n";

TEST(Entry, UsageKeepsEveryLastingLineWholeAndInOrder) {
  std::vector<std::string> printed;
  std::string usage(USAGE);
  for (std::size_t at = 0; at <= usage.size();) {
    const std::size_t end = std::min(usage.find('\n', at), usage.size());
    printed.push_back(usage.substr(at, end - at));
    at = end + 1;
  }
  auto next = printed.begin();
  std::string_view lasting = LASTING_USAGE_LINES;
  while (!lasting.empty()) {
    const std::string line(lasting.substr(0, lasting.find('\n')));
    lasting.remove_prefix(line.size() + 1);
    SCOPED_TRACE(line);
    auto found = std::find(next, printed.end(), line);
    ASSERT_NE(found, printed.end()) << "missing, changed or out of order";
    next = std::next(found);
  }
  EXPECT_EQ(printed.back(), "enabled.");
}

TEST(Entry, DescribePrintsTheDescriptionLine) {
  Program program;
  auto outcome = program.run({"--describe"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "dingtalk — send and receive as the fleet's DingTalk robot; allowlisted senders can command it\n");
}

TEST(Entry, UnknownActionsAreRefusedByExactName) {
  Program program;
  for (std::string verb : {"Help", "SEND", "", "frobnicate"}) {
    SCOPED_TRACE(verb);
    auto outcome = program.run({verb, "x"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "corvel-dingtalk: unknown action '" + verb +
                               "'. Expected: status, send, listen, recent, inbox, allow.\n");
  }
}

TEST(Entry, AnArgumentThatIsNotUtf8IsRefused) {
  Program program;
  auto outcome = program.run({"allow", "add", "\xff"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "corvel-dingtalk: argument 3 is not valid UTF-8\n");
  EXPECT_FALSE(std::filesystem::exists(program.allowlist_file()));
}

// A reader that has gone away, or a full device: the program says so and exits 1, and the
// file it changed is whole.
TEST(Entry, AFailingStandardOutputIsReportedNotFatal) {
  Program program;
  auto closed_pipe = program.invocation({});
  closed_pipe.program = "/usr/bin/python3";
  closed_pipe.args = {"-c",
                      "import os, subprocess, sys\n"
                      "r, w = os.pipe()\n"
                      "os.close(r)\n"
                      "sys.exit(subprocess.call(sys.argv[1:], stdout=w))\n",
                      corvel_test::built_program("corvel-dingtalk").string(), "allow", "add", "ann", "--role", "owner"};
  auto outcome = corvel_test::run(closed_pipe);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "corvel-dingtalk: writing to standard output: Broken pipe\n");
  EXPECT_EQ(corvel_test::read_file(program.allowlist_file()),
            "{\n  \"version\": 2,\n  \"senders\": {\n    \"ann\": {\n      \"role\": \"owner\"\n    }\n  }\n}\n");

  auto full_device = program.invocation({});
  full_device.program = "/bin/sh";
  full_device.args = {"-c", "exec \"$0\" help >/dev/full", corvel_test::built_program("corvel-dingtalk").string()};
  outcome = corvel_test::run(full_device);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "corvel-dingtalk: writing to standard output: No space left on device\n");
}

}  // namespace
}  // namespace corvel_dingtalk
