#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "credential_texts.hpp"
#include "corvel_test/temp_dir.hpp"
#include "credentials.hpp"
#include "sandbox_program.hpp"
#include "secret_leak.hpp"

namespace corvel_dingtalk {
namespace {

// Sets or unsets environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Puts a secrets command in `home` that logs each call and answers from a shell `case` body.
void write_secrets_command(const std::filesystem::path& home, const std::string& case_body) {
  auto path = home / ".local/bin/secrets";
  corvel_test::write_file(path, "#!/bin/sh\necho \"$*\" >> \"$HOME/calls\"\ncase \"$2\" in\n" + case_body +
                                    "\nesac\nexit 1\n");
  chmod(path.c_str(), 0755);
}

// In-process lookups with a HOME of their own and no credential in the environment.
class Credentials : public testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("DINGTALK_CLIENT_ID", std::nullopt);
    env_.set("DINGTALK_CLIENT_SECRET", std::nullopt);
  }

  void secrets_command(const std::string& case_body) { write_secrets_command(home_.path(), case_body); }
  std::string calls() const { return corvel_test::read_file(home_ / "calls"); }

  corvel_test::TempDir home_;
  ScopedEnv env_;
};

using corvel_dingtalk_test::MISSING_ID;
using corvel_dingtalk_test::MISSING_SECRET;

TEST_F(Credentials, EnvironmentValueIsTrimmedAndWinsOverTheStore) {
  secrets_command("*) echo from-store; exit 0;;");
  env_.set("DINGTALK_CLIENT_ID", "  ding-id \n");
  auto found = credential(CLIENT_ID);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->value, "ding-id");
  EXPECT_EQ(found->source, "env:DINGTALK_CLIENT_ID");
  EXPECT_EQ(calls(), "");
}

TEST_F(Credentials, StoreIsAskedByFirstKeyThenSecondKey) {
  const struct {
    const char* name;
    std::optional<std::string> variable;
    std::string case_body;
    std::string value, source, calls;
  } cases[] = {
      {"first key answers once", std::nullopt, "dingtalk-client-id) echo ' the-id '; exit 0;;", "the-id",
       "secrets:dingtalk-client-id", "get dingtalk-client-id\n"},
      {"blank variable counts as unset", " \t", "dingtalk-client-id) echo the-id; exit 0;;", "the-id",
       "secrets:dingtalk-client-id", "get dingtalk-client-id\n"},
      {"first key fails", std::nullopt, "DINGTALK_CLIENT_ID) echo other-id; exit 0;;", "other-id",
       "secrets:DINGTALK_CLIENT_ID", "get dingtalk-client-id\nget DINGTALK_CLIENT_ID\n"},
      {"whitespace answer is no answer", std::nullopt,
       "dingtalk-client-id) echo '   '; exit 0;;\nDINGTALK_CLIENT_ID) echo second; exit 0;;", "second",
       "secrets:DINGTALK_CLIENT_ID", "get dingtalk-client-id\nget DINGTALK_CLIENT_ID\n"},
      {"output of a failing command is ignored", std::nullopt,
       "dingtalk-client-id) echo leaked; exit 3;;\nDINGTALK_CLIENT_ID) echo kept; exit 0;;", "kept",
       "secrets:DINGTALK_CLIENT_ID", "get dingtalk-client-id\nget DINGTALK_CLIENT_ID\n"},
      {"invalid bytes become U+FFFD", std::nullopt, "dingtalk-client-id) printf 'a\\377b\\n'; exit 0;;",
       "a\xEF\xBF\xBD" "b", "secrets:dingtalk-client-id", "get dingtalk-client-id\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ / "calls");
    env_.set("DINGTALK_CLIENT_ID", c.variable);
    secrets_command(c.case_body);
    auto found = credential(CLIENT_ID);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->value, c.value);
    EXPECT_EQ(found->source, c.source);
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(Credentials, NothingFoundNamesTheVariableAndTheFirstKey) {
  // A command that fails says how, at the end of the text: its status and its first line of
  // standard error.
  secrets_command("*) echo 'no such key' >&2; exit 1;;");
  EXPECT_EQ(credential(CLIENT_ID),
            std::unexpected(MISSING_ID + " (the secrets command, `get dingtalk-client-id` exited with status 1: no such key)"));
  EXPECT_EQ(calls(), "get dingtalk-client-id\nget DINGTALK_CLIENT_ID\n");

  std::filesystem::remove(home_ / ".local/bin/secrets");
  EXPECT_EQ(credential(CLIENT_SECRET), std::unexpected(MISSING_SECRET));
}

// A named robot's credentials: its own variables, else its own keys, never the unnamed robot's.
TEST_F(Credentials, ANamedRobotHasVariablesAndKeysOfItsOwn) {
  env_.set("DINGTALK_CLIENT_ID", "the unnamed robot's");
  env_.set("DINGTALK_OPS_CLIENT_ID", " ops-id\n");
  env_.set("DINGTALK_OPS_CLIENT_SECRET", std::nullopt);
  secrets_command("dingtalk-client-secret/ops) echo ops-secret; exit 0;;\n*) echo wrong; exit 1;;");
  auto found = credentials("ops");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->client_id, "ops-id");
  EXPECT_EQ(found->client_secret, "ops-secret");
  EXPECT_EQ(calls(), "get dingtalk-client-secret/ops\n");
  EXPECT_EQ(credential(client_id_of("ops"))->source, "env:DINGTALK_OPS_CLIENT_ID");

  std::filesystem::remove(home_ / "calls");
  env_.set("DINGTALK_OPS_CLIENT_ID", std::nullopt);
  secrets_command("*) exit 1;;");
  EXPECT_EQ(credentials("ops"), std::unexpected(std::string("no credential — set DINGTALK_OPS_CLIENT_ID or store "
                                                            "`dingtalk-client-id/ops` (from your app on open-dev.dingtalk.com) "
                                                            "(the secrets command, `get dingtalk-client-id/ops` exited with status 1)")));
  EXPECT_EQ(calls(), "get dingtalk-client-id/ops\nget DINGTALK_OPS_CLIENT_ID\n");
}

TEST_F(Credentials, WithoutHomeNothingIsRun) {
  secrets_command("*) echo x; exit 0;;");
  env_.set("HOME", std::nullopt);
  EXPECT_EQ(credential(CLIENT_ID), std::unexpected(MISSING_ID));
  EXPECT_EQ(calls(), "");
}

TEST_F(Credentials, BothAreLookedUpInOrder) {
  secrets_command("*) exit 1;;");
  const std::string failed = " exited with status 1)";
  env_.set("DINGTALK_CLIENT_SECRET", "s3cret");
  EXPECT_EQ(credentials(), std::unexpected(MISSING_ID + " (the secrets command, `get dingtalk-client-id`" + failed));

  env_.set("DINGTALK_CLIENT_SECRET", std::nullopt);
  env_.set("DINGTALK_CLIENT_ID", "id");
  EXPECT_EQ(credentials(), std::unexpected(MISSING_SECRET + " (the secrets command, `get dingtalk-client-secret`" + failed));

  env_.set("DINGTALK_CLIENT_SECRET", "s3cret");
  auto both = credentials();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->client_id, "id");
  EXPECT_EQ(both->client_secret, "s3cret");
}

// The real program with its secret from the store rather than the environment. The command reads
// it from beside HOME, outside the fleet home, so finding it in either means the program wrote it there.
TEST(CredentialsFromTheStore, TheSecretAppearsInNoOutputAndNoFile) {
  const struct {
    const char* name;
    std::string case_body;
    std::string source;
  } cases[] = {
      {"first key answers", R"(dingtalk-client-secret) cat "$HOME/../vault"; exit 0;;)",
       "secrets:dingtalk-client-secret"},
      {"first key prints it but fails",
       R"(dingtalk-client-secret) cat "$HOME/../vault"; exit 3;;)" "\n"
       R"(DINGTALK_CLIENT_SECRET) cat "$HOME/../vault"; exit 0;;)",
       "secrets:DINGTALK_CLIENT_SECRET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvel_dingtalk_test::SandboxProgram program;
    program.env.erase("DINGTALK_CLIENT_SECRET");
    corvel_test::write_file(program.root / "vault", program.client_secret + "\n");
    write_secrets_command(program.home, c.case_body);

    auto status = program.run({"status"});
    EXPECT_EQ(status.status, 0) << status.out;
    std::string secret_line = "client-secret  ";
    secret_line.append(c.source).append(" (").append(std::to_string(program.client_secret.size())).append(" chars)\n");
    EXPECT_NE(status.out.find(secret_line), std::string::npos) << status.out;
    auto sent = program.run({"send", "staff-0001", "hi"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    corvel_dingtalk_test::expect_no_secret_leaked(program, corvel_dingtalk_test::Tokens::issued);
  }
}

}  // namespace
}  // namespace corvel_dingtalk
