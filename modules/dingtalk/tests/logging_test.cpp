/*
 * Checks how the log level is chosen from two environment variables, and what a warning looks like
 * when the program prints it. The first test calls choose_level directly; the others give the
 * program a malformed allowlist and read its stderr.
 */
#include <gtest/gtest.h>

#include "logging.hpp"
#include "program.hpp"

namespace corvel_dingtalk {
namespace {

using spdlog::level::level_enum;

TEST(LogLevel, OwnVariableFirstThenTheGenericOneElseWarn) {
  // These bytes can't occur in UTF-8. Such a value counts as unset, so the generic variable
  // decides.
  const char* not_utf8 = "\xff\xfe";
  // A readable own value settles the matter even when it names no level: "verbose" with "trace"
  // gives warn, not trace. Names match in any case, but must match whole.
  const struct {
    const char* own;
    const char* generic;
    level_enum expected;
  } cases[] = {
      {nullptr, nullptr, spdlog::level::warn},
      {"Debug", nullptr, spdlog::level::debug},
      {"TRACE", "error", spdlog::level::trace},
      {"off", nullptr, spdlog::level::off},
      {"verbose", "trace", spdlog::level::warn},
      {nullptr, "info", spdlog::level::info},
      {"info,x=debug", nullptr, spdlog::level::warn},
      {" info", nullptr, spdlog::level::warn},
      {"", "trace", spdlog::level::warn},
      {"3", nullptr, spdlog::level::warn},
      {not_utf8, "error", spdlog::level::err},
      {not_utf8, not_utf8, spdlog::level::warn},
      {nullptr, "info,x=debug", spdlog::level::warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.own ? c.own : "(unset)") + " / " + (c.generic ? c.generic : "(unset)"));
    EXPECT_EQ(choose_level(c.own, c.generic), c.expected);
  }
}

TEST(LogLine, AWarningIsOneLineWithLevelAndTarget) {
  corvel_dingtalk_test::Program program;
  // Valid JSON of the wrong shape: senders is an array, not an object. The command still exits
  // with 0.
  corvel_test::write_file(program.allowlist_file(), "{\"senders\": []}");
  auto outcome = program.run({"allow"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "[WARN corvel_dingtalk] " + program.allowlist_file().string() +
                             " is unreadable (expected a `senders` object) — refusing everybody\n");
}

TEST(LogLine, LevelOffOrErrorSilencesTheWarning) {
  for (const char* level : {"off", "ERROR"}) {
    SCOPED_TRACE(level);
    corvel_dingtalk_test::Program program;
    program.env["CORVEL_DINGTALK_LOG"] = level;
    // Would let the warning through if it were consulted, so the silence shows that the own
    // variable wins.
    program.env["SPDLOG_LEVEL"] = "trace";
    corvel_test::write_file(program.allowlist_file(), "[");
    auto outcome = program.run({"allow", "list"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
  }
}

}  // namespace
}  // namespace corvel_dingtalk
