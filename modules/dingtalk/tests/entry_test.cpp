#include <gtest/gtest.h>

#include <string>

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
