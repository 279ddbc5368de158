/*
 * Tests the way from configuration to environment stage by stage: the lines of an env file, the
 * env_file rule in the JSON, the choice of the configuration path, load on real files, and last
 * the whole run through apply_to_process_env. The first three are tables whose labels name a
 * failing row. Tests that change variables do so through EnvGuard, so the changes do not carry
 * over. The fixture ApplyToProcessEnv prepares a configuration that points to an env file, which
 * each test writes or leaves out.
 */
#include "corvel_core/config/secrets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvel_test/temp_dir.hpp"
#include "env_guard.hpp"

namespace {

namespace fs = std::filesystem;
namespace secrets = corvel_core::config::secrets;
using namespace std::string_literals;
using corvel_core_test::EnvGuard;
using corvel_core_test::env_value;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---- env-file syntax ----

TEST(EnvFileSyntax, Lines) {
  struct Case {
    const char* label;
    std::string text;
    Pairs expected;
  };
  // Many rows rest on two steps of the parser: the line is trimmed as a whole, then split at the
  // first =. That is why whitespace at the end of a value goes while whitespace after = stays. In
  // a line with only spaces after =, they are at the line's end too, so the value is empty.
  const Case cases[] = {
      {"empty text", "", {}},
      {"one assignment", "KEY=value", {{"KEY", "value"}}},
      {"final line feed", "KEY=value\n", {{"KEY", "value"}}},
      {"CRLF endings", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"order kept", "B=2\nA=1\nC=3", {{"B", "2"}, {"A", "1"}, {"C", "3"}}},
      {"export prefix", "export KEY=value", {{"KEY", "value"}}},
      {"export prefix, more spaces", "export    KEY=value", {{"KEY", "value"}}},
      {"export with tab is part of the key", "export\tKEY=value", {}},
      {"export without space joins the key", "exportKEY=value", {{"exportKEY", "value"}}},
      {"upper-case EXPORT is part of the key", "EXPORT KEY=value", {}},
      {"export alone", "export", {}},
      {"export as a key", "export=1", {{"export", "1"}}},
      {"space before =", "KEY   =value", {{"KEY", "value"}}},
      {"space after = stays", "KEY=  value", {{"KEY", "  value"}}},
      {"trailing whitespace trimmed", "KEY=value   \t", {{"KEY", "value"}}},
      {"leading whitespace trimmed", "   KEY=value", {{"KEY", "value"}}},
      {"double quotes stay", "KEY=\"quoted value\"", {{"KEY", "\"quoted value\""}}},
      {"single quotes stay", "KEY='v'", {{"KEY", "'v'"}}},
      {"further = in value", "KEY=a=b=c", {{"KEY", "a=b=c"}}},
      {"empty value", "KEY=", {{"KEY", ""}}},
      {"empty value with spaces", "KEY=   ", {{"KEY", ""}}},
      {"comment line", "# KEY=value", {}},
      {"indented comment line", "   # KEY=value", {}},
      {"hash in value is text", "KEY=a # not a comment", {{"KEY", "a # not a comment"}}},
      {"no =", "KEY value", {}},
      {"empty key", "=value", {}},
      {"blank key", "   =value", {}},
      {"hyphen in key", "MY-KEY=value", {}},
      {"inner space in key", "MY KEY=value", {}},
      {"leading digit accepted", "1KEY=value", {{"1KEY", "value"}}},
      {"underscores and digits", "_A_1=x", {{"_A_1", "x"}}},
      {"non-ASCII key", "CL\xC3\x89=x", {}},
      {"non-ASCII value", "K=caf\xC3\xA9", {{"K", "caf\xC3\xA9"}}},
      {"duplicates all kept", "K=1\nK=2", {{"K", "1"}, {"K", "2"}}},
      {"blank lines skipped", "\n\n  \nK=1\n\r\n", {{"K", "1"}}},
      {"unicode whitespace trimmed", "\xE3\x80\x80K=v\xC2\xA0", {{"K", "v"}}},
      {"value with NUL skipped", "A=x\0y\nB=2"s, {{"B", "2"}}},
      {"lone carriage return is not a line end", "A=1\rB=2", {{"A", "1\rB=2"}}},
      {"mixed file",
       "# fleet secrets\n"
       "export DINGTALK_CLIENT_ID=ding123\n"
       "DINGTALK_CLIENT_SECRET = s3cr=t\n"
       "\n"
       "bad-line\n"
       "EMPTY=\n",
       {{"DINGTALK_CLIENT_ID", "ding123"}, {"DINGTALK_CLIENT_SECRET", " s3cr=t"}, {"EMPTY", ""}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secrets::parse_env_file(c.text), c.expected) << c.label;
  }
}

// ---- secrets configuration ----

TEST(SecretsConfigParse, EnvFileRule) {
  struct Case {
    const char* label;
    // parse expands ~/ from HOME itself, so each row fixes HOME; an empty optional unsets it.
    std::optional<std::string> home;
    std::string config;
    std::optional<fs::path> expected;
  };
  // In ~//etc/fleet.env, cutting the first two characters leaves /etc/fleet.env, and joining an
  // absolute path to HOME replaces HOME. With HOME empty, the join gives plain fleet.env. A value
  // of the wrong type and broken JSON both give none, so a caller cannot tell them apart.
  const Case cases[] = {
      {"absolute path", "/home/u", R"({"env_file": "/etc/fleet.env"})", fs::path("/etc/fleet.env")},
      {"relative path", "/home/u", R"({"env_file": "fleet.env"})", fs::path("fleet.env")},
      {"tilde expanded", "/home/u", R"({"env_file": "~/.config/fleet.env"})",
       fs::path("/home/u/.config/fleet.env")},
      {"whitespace and tilde", "/home/u", R"({"env_file": "  ~/fleet.env \n"})",
       fs::path("/home/u/fleet.env")},
      {"tilde without HOME", std::nullopt, R"({"env_file": "~/fleet.env"})",
       fs::path("~/fleet.env")},
      {"tilde with empty HOME", "", R"({"env_file": "~/fleet.env"})", fs::path("fleet.env")},
      {"absolute rest replaces HOME", "/home/u", R"({"env_file": "~//etc/fleet.env"})",
       fs::path("/etc/fleet.env")},
      {"lone tilde", "/home/u", R"({"env_file": "~"})", fs::path("~")},
      {"tilde user", "/home/u", R"({"env_file": "~bob/fleet.env"})", fs::path("~bob/fleet.env")},
      {"other keys ignored", "/home/u", R"({"x": 1, "env_file": "/a", "y": [true]})",
       fs::path("/a")},
      {"number", "/home/u", R"({"env_file": 42})", std::nullopt},
      {"blank string", "/home/u", R"({"env_file": "   "})", std::nullopt},
      {"empty string", "/home/u", R"({"env_file": ""})", std::nullopt},
      {"null", "/home/u", R"({"env_file": null})", std::nullopt},
      {"missing key", "/home/u", R"({"other": "/a"})", std::nullopt},
      {"array top level", "/home/u", R"(["/etc/fleet.env"])", std::nullopt},
      {"string top level", "/home/u", R"("/etc/fleet.env")", std::nullopt},
      {"invalid JSON", "/home/u", R"({"env_file": "/a")", std::nullopt},
      {"empty text", "/home/u", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.assign("HOME", c.home);
    EXPECT_EQ(secrets::parse(c.config), c.expected) << c.label;
  }
}

TEST(SecretsConfigPath, Rules) {
  struct Case {
    const char* label;
    std::optional<std::string> explicit_path;
    std::optional<std::string> corvel_home;
    std::optional<std::string> home;
    std::optional<fs::path> expected;
  };
  // The paths are only composed, not opened, so rows can name places that do not exist. The order
  // of preference is CORVEL_SECRETS_CONFIG, CORVEL_HOME, then HOME, and an empty value in either
  // of the first two falls through to the next.
  const Case cases[] = {
      {"explicit path", "/x/secrets.json", "/fleet", "/home/u", fs::path("/x/secrets.json")},
      {"explicit path without homes", "/x/s.json", std::nullopt, std::nullopt,
       fs::path("/x/s.json")},
      {"empty explicit path is unset", "", "/fleet", "/home/u",
       fs::path("/fleet/config/secrets.json")},
      {"CORVEL_HOME", std::nullopt, "/fleet", "/home/u", fs::path("/fleet/config/secrets.json")},
      // No .corvel is needed under HOME (the test HOME does not exist), and no .claude fallback.
      {"HOME", std::nullopt, std::nullopt, "/nonexistent/home/u",
       fs::path("/nonexistent/home/u/.corvel/config/secrets.json")},
      {"empty CORVEL_HOME", std::nullopt, "", "/nonexistent/home/u",
       fs::path("/nonexistent/home/u/.corvel/config/secrets.json")},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    // All three variables are set or unset for each row; an inherited one could otherwise win over
    // the row's values.
    env.assign("CORVEL_SECRETS_CONFIG", c.explicit_path);
    env.assign("CORVEL_HOME", c.corvel_home);
    env.assign("HOME", c.home);
    EXPECT_EQ(secrets::config_path(), c.expected) << c.label;
  }
}

TEST(SecretsLoad, ReadsTheConfiguration) {
  corvel_test::TempDir tmp;
  EnvGuard env;
  env.unset("CORVEL_SECRETS_CONFIG");
  env.set("CORVEL_HOME", (tmp / "fleet").string());
  env.set("HOME", (tmp / "home").string());

  // Missing file.
  EXPECT_EQ(secrets::load(), std::nullopt);

  // This one path goes through three states in turn: valid text, bytes that are not UTF-8, and a
  // directory.
  const fs::path config = tmp / "fleet" / "config" / "secrets.json";
  corvel_test::write_file(config, R"({"env_file": "~/fleet.env"})");
  // load returns the path that env_file names, expanded with HOME. It does not check for that
  // file, which is not created in this test.
  EXPECT_EQ(secrets::load(), tmp / "home" / "fleet.env");

  // Not UTF-8: ignored.
  corvel_test::write_file(config, "{\"env_file\": \"/a\", \"x\": \"\xFF\"}");
  EXPECT_EQ(secrets::load(), std::nullopt);

  // A directory cannot be read.
  fs::remove(config);
  fs::create_directories(config);
  EXPECT_EQ(secrets::load(), std::nullopt);

  // The explicit path wins.
  const fs::path other = tmp / "other.json";
  corvel_test::write_file(other, R"({"env_file": "/b.env"})");
  // CORVEL_HOME still leads to the configuration that cannot be read, so getting a result proves
  // that the explicit path was taken instead.
  env.set("CORVEL_SECRETS_CONFIG", other.string());
  EXPECT_EQ(secrets::load(), fs::path("/b.env"));
}

// ---- applying the env file ----

class ApplyToProcessEnv : public ::testing::Test {
 protected:
  // Gives each test a known start: an explicit configuration, a HOME under the temporary
  // directory, no CORVEL_HOME and none of the listed variables set. The env file is not written
  // here, and MissingEnvFileChangesNothing relies on its absence.
  void SetUp() override {
    env_.unset("CORVEL_HOME");
    env_.set("HOME", (tmp_ / "home").string());
    env_.set("CORVEL_SECRETS_CONFIG", config_.string());
    // apply_to_process_env does not overwrite, so a value inherited from outside would hide what
    // the file sets. Unsetting through the guard also records the names, which lets it remove
    // values that are later set without its knowledge.
    for (const char* name : kVariables) env_.unset(name);
    corvel_test::write_file(config_, R"({"env_file": ")" + env_file_.string() + R"("})");
  }

  // A test whose env file sets a further variable must add it here, or that variable stays set
  // after the test.
  static constexpr const char* kVariables[] = {
      "CORVEL_T_NEW", "CORVEL_T_DUP", "CORVEL_T_EMPTY", "CORVEL_T_PRESET", "CORVEL_T_BLANK",
      "CORVEL_T_SPACED", "CORVEL_T_EXPORTED",
  };

  // Members are built in this order and destroyed in reverse. tmp_ must come before the two paths
  // made from it, and env_ restores the environment before the directory object goes.
  corvel_test::TempDir tmp_;
  EnvGuard env_;
  fs::path config_ = tmp_ / "secrets.json";
  fs::path env_file_ = tmp_ / "fleet.env";
};

TEST_F(ApplyToProcessEnv, SetsOnlyAbsentVariablesFirstOccurrenceWins) {
  corvel_test::write_file(env_file_,
                          "# secrets\n"
                          "CORVEL_T_NEW=fresh\n"
                          "CORVEL_T_DUP=first\n"
                          "CORVEL_T_DUP=second\n"
                          "CORVEL_T_EMPTY=from file\n"
                          "CORVEL_T_PRESET=from file\n"
                          "CORVEL_T_BLANK=\n"
                          "CORVEL_T_SPACED = \"two words\"\n"
                          "export CORVEL_T_EXPORTED=yes\n"
                          "bad-key=1\n");
  // One variable is empty and the next has a value. Both count as present, so the file's lines for
  // them must be skipped.
  env_.set("CORVEL_T_EMPTY", "");
  env_.set("CORVEL_T_PRESET", "from env");

  secrets::apply_to_process_env();

  EXPECT_EQ(env_value("CORVEL_T_NEW"), "fresh");
  // The parser returns both pairs; once the first is set, the second finds the variable present.
  EXPECT_EQ(env_value("CORVEL_T_DUP"), "first");
  EXPECT_EQ(env_value("CORVEL_T_EMPTY"), "");
  EXPECT_EQ(env_value("CORVEL_T_PRESET"), "from env");
  // An empty value in the file still creates the variable, so this is an empty string and not
  // nullopt.
  EXPECT_EQ(env_value("CORVEL_T_BLANK"), "");
  // The space after = and the quotes belong to the value; only the space before = is dropped, when
  // the key is trimmed.
  EXPECT_EQ(env_value("CORVEL_T_SPACED"), " \"two words\"");
  EXPECT_EQ(env_value("CORVEL_T_EXPORTED"), "yes");
  EXPECT_EQ(env_value("bad-key"), std::nullopt);
}

TEST_F(ApplyToProcessEnv, NonUtf8FileIgnoredWhole) {
  // The first line is good by itself, but the lone 0xE9 in the second fails the UTF-8 check on the
  // whole text before any line is parsed.
  corvel_test::write_file(env_file_, "CORVEL_T_NEW=fresh\nCORVEL_T_DUP=caf\xE9\n");
  secrets::apply_to_process_env();
  EXPECT_EQ(env_value("CORVEL_T_NEW"), std::nullopt);
  EXPECT_EQ(env_value("CORVEL_T_DUP"), std::nullopt);
}

TEST_F(ApplyToProcessEnv, MissingEnvFileChangesNothing) {
  // SetUp wrote the configuration but no env file, so load gives a path and the read after it
  // fails.
  secrets::apply_to_process_env();
  EXPECT_EQ(env_value("CORVEL_T_NEW"), std::nullopt);
}

TEST_F(ApplyToProcessEnv, TildePathUnderHome) {
  corvel_test::write_file(config_, R"({"env_file": " ~/fleet.env "})");
  corvel_test::write_file(tmp_ / "home" / "fleet.env", "CORVEL_T_NEW=from home\n");
  secrets::apply_to_process_env();
  EXPECT_EQ(env_value("CORVEL_T_NEW"), "from home");
}

TEST_F(ApplyToProcessEnv, FoundThroughCorvelHome) {
  // With the explicit path gone, config_path falls back to CORVEL_HOME and adds
  // config/secrets.json to it.
  env_.unset("CORVEL_SECRETS_CONFIG");
  env_.set("CORVEL_HOME", (tmp_ / "fleet").string());
  corvel_test::write_file(tmp_ / "fleet" / "config" / "secrets.json",
                          R"({"env_file": ")" + env_file_.string() + R"("})");
  corvel_test::write_file(env_file_, "CORVEL_T_NEW=via fleet home\n");
  secrets::apply_to_process_env();
  EXPECT_EQ(env_value("CORVEL_T_NEW"), "via fleet home");
}

TEST_F(ApplyToProcessEnv, NoHomesAndNoExplicitConfigAppliesNothing) {
  corvel_test::write_file(env_file_, "CORVEL_T_NEW=fresh\n");
  // SetUp already left CORVEL_HOME unset, so without these two variables no source for a
  // configuration path remains, although both files exist.
  env_.unset("CORVEL_SECRETS_CONFIG");
  env_.unset("HOME");
  secrets::apply_to_process_env();
  EXPECT_EQ(env_value("CORVEL_T_NEW"), std::nullopt);

  // CORVEL_SECRETS_CONFIG alone is enough.
  env_.set("CORVEL_SECRETS_CONFIG", config_.string());
  secrets::apply_to_process_env();
  EXPECT_EQ(env_value("CORVEL_T_NEW"), "fresh");
}

TEST(ApplyToProcessEnvScope, EnvironmentRestoredAfterwards) {
  corvel_test::TempDir tmp;
  const auto home_before = env_value("HOME");
  {
    EnvGuard env;
    // Unsetting the variable through the guard records it as absent, which is what makes the
    // destructor remove the value that apply_to_process_env sets directly.
    env.unset("CORVEL_T_SCOPED");
    env.set("HOME", (tmp / "home").string());
    env.set("CORVEL_SECRETS_CONFIG", (tmp / "s.json").string());
    corvel_test::write_file(tmp / "s.json", R"({"env_file": "~/e.env"})");
    corvel_test::write_file(tmp / "home" / "e.env", "CORVEL_T_SCOPED=1\n");
    secrets::apply_to_process_env();
    EXPECT_EQ(env_value("CORVEL_T_SCOPED"), "1");
  }
  EXPECT_EQ(env_value("CORVEL_T_SCOPED"), std::nullopt);
  EXPECT_EQ(env_value("HOME"), home_before);
}

}  // namespace
