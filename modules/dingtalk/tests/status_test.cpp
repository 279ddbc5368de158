#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "credential_texts.hpp"
#include "journal_fixture.hpp"
#include "sandbox_program.hpp"
#include "secret_leak.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::SandboxProgram;
using corvel_dingtalk_test::Tokens;
using corvel_dingtalk_test::expect_no_secret_leaked;
using Json = nlohmann::json;

using corvel_dingtalk_test::MISSING_SECRET;
using corvel_dingtalk_test::MISSING_ID;

TEST(Status, ReadyRobotWithItsAllowlist) {
  SandboxProgram program;
  program.run({"allow", "add", "manager4711", "--role", "owner", "--name", "Ann Lee"});
  program.run({"allow", "add", "a-staff-id-longer-than-16", "--role", "contact"});
  auto outcome = program.run({"status"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "client-id      env:DINGTALK_CLIENT_ID (17 chars)\n"
            "client-secret  env:DINGTALK_CLIENT_SECRET (21 chars)\n"
            "robot          robot sandbox-client-id alive (token OK)\n"
            "allow          contact    a-staff-id-longer-than-16 —\n"
            "allow          owner      manager4711      Ann Lee\n");
  EXPECT_EQ(outcome.err, "");
  expect_no_secret_leaked(program, Tokens::issued);
}

TEST(Status, AMissingSecretMeansNotReadyWithoutAskingDingTalk) {
  SandboxProgram program;
  program.env.erase("DINGTALK_CLIENT_SECRET");
  auto outcome = program.run({"status"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "client-id      env:DINGTALK_CLIENT_ID (17 chars)\n"
            "client-secret  MISSING — " + MISSING_SECRET + "\n"
            "robot          NOT READY\n"
            "               " + MISSING_SECRET + "\n"
            "allow          (empty — nobody may reach the fleet over DingTalk)\n");
  EXPECT_EQ(Json::parse(program.requests())["requests"].size(), 0u);
  expect_no_secret_leaked(program, Tokens::none);
}

TEST(Status, RefusedCredentialsShowTheProbesText) {
  SandboxProgram program;
  program.env["DINGTALK_CLIENT_SECRET"] = "wrong";
  auto outcome = program.run({"status"});
  EXPECT_EQ(outcome.status, 1);
  auto robot_line = outcome.out.find("robot          NOT READY\n               credentials refused: ");
  EXPECT_NE(robot_line, std::string::npos) << outcome.out;
  expect_no_secret_leaked(program, Tokens::none);
}

TEST(Status, JsonReport) {
  SandboxProgram program;
  program.env.erase("DINGTALK_CLIENT_ID");
  program.env["DINGTALK_CLIENT_SECRET"] = "sécret";
  program.run({"allow", "add", "ann", "--role", "trusted"});
  auto outcome = program.run({"status", "--json"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "{\"ready\":false,\"detail\":\"" + MISSING_ID +
                             "\",\"credentials\":[{\"name\":\"dingtalk-client-id\",\"source\":\"missing\",\"length\":0},"
                             "{\"name\":\"dingtalk-client-secret\",\"source\":\"env:DINGTALK_CLIENT_SECRET\",\"length\":7}],"
                             "\"allowed\":[{\"id\":\"ann\",\"role\":\"trusted\",\"name\":null}],\"store\":\"" +
                             program.journal_file().string() + "\"}\n");
  // The text report counts characters where JSON counts bytes.
  EXPECT_NE(program.run({"status"}).out.find("env:DINGTALK_CLIENT_SECRET (6 chars)"), std::string::npos);
  expect_no_secret_leaked(program, Tokens::none);
}

TEST(Status, SaysWhetherStreamingCardsAreConfigured) {
  const struct {
    const char* values;
    std::string line;
    std::string json;
  } cases[] = {
      {nullptr, "cards          streaming into template tpl.ai (content msgContent, status flowStatus)\n",
       R"({"template":"tpl.ai","contentKey":"msgContent","statusKey":"flowStatus","error":null})"},
      {"1,2", "cards          unusable: CORVEL_DINGTALK_CARD_STATUS_VALUES must be four non-empty values, "
              "processing,typing,finished,failed\n",
       R"({"template":null,"contentKey":null,"statusKey":null,"error":"CORVEL_DINGTALK_CARD_STATUS_VALUES must be )"
       R"(four non-empty values, processing,typing,finished,failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SandboxProgram program;
    program.env["CORVEL_DINGTALK_CARD_TEMPLATE"] = "tpl.ai";
    if (c.values) program.env["CORVEL_DINGTALK_CARD_STATUS_VALUES"] = c.values;
    auto text = program.run({"status"});
    EXPECT_TRUE(text.out.ends_with(c.line)) << text.out;
    auto json = Json::parse(program.run({"status", "--json"}).out);
    EXPECT_EQ(json["cards"].dump(), Json::parse(c.json).dump());
    expect_no_secret_leaked(program, Tokens::issued);
  }
}

TEST(Status, SaysWhatWouldKeepTheRobotFromWorking) {
  const std::string no_listener =
      "no listener is connected, so nothing is being recorded — run `corvel-dingtalk listen`, or "
      "`corvel-dingtalk service install` to keep one running";
  struct Case {
    std::string name;
    std::function<void(SandboxProgram&)> arrange;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {"a journal and no listener", [](SandboxProgram&) {}, {no_listener}},
      {"an allowlist that is a directory",
       [](SandboxProgram& program) { std::filesystem::create_directories(program.allowlist_file()); },
       {no_listener, "is unreadable ("}},
      {"an allowlist that is not UTF-8",
       [](SandboxProgram& program) {
         std::filesystem::create_directories(program.allowlist_file().parent_path());
         std::ofstream(program.allowlist_file()) << "{\"owner\": \"\xff\"}";
       },
       {no_listener, "is unreadable (not valid UTF-8) — inbox refuses to drain until it is mended"}},
      {"a newer journal",
       [](SandboxProgram& program) {
         auto journal = corvel_dingtalk_test::open_journal(program.journal_file());
         ASSERT_TRUE(journal.execute("PRAGMA user_version = 999").has_value());
       },
       {no_listener, "was written by a newer corvel-dingtalk (journal schema 999, this program knows up to "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxProgram program;
    corvel_dingtalk_test::open_journal(program.journal_file());
    c.arrange(program);
    auto text = program.run({"status"});
    // Still ready: these are warnings, the report above them is as it was.
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(text.out.starts_with("client-id      env:DINGTALK_CLIENT_ID (17 chars)\n"
                                     "client-secret  env:DINGTALK_CLIENT_SECRET (21 chars)\n"
                                     "robot          robot sandbox-client-id alive (token OK)\n"
                                     "allow          (empty — nobody may reach the fleet over DingTalk)\n"
                                     "listeners      0 connected"))
        << text.out;
    const std::string raw = program.run({"status", "--json"}).out;
    // Appended after every key the report always had.
    EXPECT_NE(raw.find(",\"listeners\":0,\"warnings\":["), std::string::npos) << raw;
    auto json = Json::parse(raw);
    ASSERT_EQ(json["warnings"].size(), c.warnings.size()) << json.dump();
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_NE(json["warnings"][i].get<std::string>().find(c.warnings[i]), std::string::npos) << json.dump();
      EXPECT_NE(text.out.find("\nwarning        " + json["warnings"][i].get<std::string>() + "\n"), std::string::npos);
    }
  }
}

// The real program, its credentials only in a secrets command that fails or hangs.
class StatusWithASecretsCommand : public testing::Test {
 protected:
  void SetUp() override {
    program_.env.erase("DINGTALK_CLIENT_ID");
    program_.env.erase("DINGTALK_CLIENT_SECRET");
  }
  void secrets_command(const std::string& body) {
    const auto path = program_.home / ".local/bin/secrets";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> \"$HOME/calls\"\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string calls() const {
    std::ifstream file(program_.home / "calls");
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  SandboxProgram program_;
};

TEST_F(StatusWithASecretsCommand, AFailingCommandSaysWhy) {
  secrets_command("echo 'the keychain is locked' >&2\nexit 2\n");
  auto outcome = program_.run({"status"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.out.find("client-id      MISSING — " + MISSING_ID +
                             " (the secrets command, `get dingtalk-client-id` exited with status 2: the keychain is "
                             "locked)\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

// A command that hangs costs one bounded wait for the whole run, said once, instead of four
// unbounded ones.
TEST_F(StatusWithASecretsCommand, AHangingCommandIsWaitedForOnceAndBounded) {
  secrets_command("exec sleep 100\n");
  auto outcome = program_.run({"status"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.out.find("client-id      MISSING — " + MISSING_ID +
                             " (the secrets command, `get dingtalk-client-id` did not answer within 30 s)\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("client-secret  MISSING — " + MISSING_SECRET +
                             " (the secrets command, not asked `get dingtalk-client-secret`: it did not answer "
                             "before)\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.err, "corvel-dingtalk: waiting for the secrets command (" +
                             (program_.home / ".local/bin/secrets").string() +
                             ") — it may be asking for a fingerprint or a password\n");
  EXPECT_EQ(calls(), "get dingtalk-client-id\n");
}

TEST(Status, NoFleetHomeIsAnErrorAfterTheChecks) {
  SandboxProgram program;
  program.env.erase("HOME");
  program.env.erase("CORVEL_HOME");
  auto outcome = program.run({"status"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.ends_with(
      "corvel-dingtalk: no $CORVEL_HOME and no $HOME — set one; refusing to guess a fleet home\n"))
      << outcome.err;
  expect_no_secret_leaked(program, Tokens::issued);
}

}  // namespace
}  // namespace corvel_dingtalk
