/*
 * Checks the argument helpers flag_value, positionals and has_flag on plain word lists, then the
 * clock helpers on fixed times. The first two run over tables, each row traced by its own
 * arguments.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "args.hpp"
#include "clock.hpp"

namespace corvel_dingtalk {
namespace {

// Two leading dashes make the next word an option, so "--name" gives nothing while "-x" and "" are
// values. The first "--role" settles it: when "--x" follows, the later "b" is not tried.
TEST(FlagValue, TakesTheArgumentAfterTheFirstOccurrenceUnlessItIsAnOption) {
  const struct {
    Args args;
    std::optional<std::string> expected;
  } cases[] = {
      {{"add", "X", "--role"}, std::nullopt},
      {{"add", "X", "--role", "--name", "N"}, std::nullopt},
      {{"add", "X", "--role", "-"}, "-"},
      {{"add", "X", "--role", "-x"}, "-x"},
      {{"add", "X", "--role", ""}, ""},
      {{"--role", "a", "--role", "b"}, "a"},
      {{"--role", "--x", "--role", "b"}, std::nullopt},
      {{"--rolex", "a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(flag_value(c.args, "--role"), c.expected);
  }
}

// A bare "--" is dropped and ends option parsing, so "--b" after it stays. "--role" before
// "--json" takes no value, which leaves "X" standing.
TEST(Positionals, DropsOptionsAndTheValuesOfRoleAndName) {
  const struct {
    Args args;
    Args expected;
  } cases[] = {
      {{"add", "X", "--role", "owner", "--name", "Y", "Z"}, {"add", "X", "Z"}},
      {{"a", "--", "--b", "-c"}, {"a", "--b", "-c"}},
      {{"--rolex", "Y"}, {"Y"}},
      {{"--role", "--json", "X"}, {"X"}},
      {{"-h"}, {"-h"}},
      {{"--"}, {}},
      {{"", "-", "--x"}, {"", "-"}},
      {{"--name"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(positionals(c.args), c.expected);
  }
}

TEST(PresenceFlag, CountsAnywhereEvenAfterDoubleDash) {
  EXPECT_TRUE(has_flag({"--", "--json"}, "--json"));
  EXPECT_TRUE(has_flag({"--json", "--json"}, "--json"));
  EXPECT_FALSE(has_flag({"--jsonx", "-json"}, "--json"));
}

TEST(Clock, ATimeBeforeTheEpochCountsAsZero) {
  using std::chrono::system_clock;
  EXPECT_EQ(comms_adapter::epoch_seconds(system_clock::time_point(std::chrono::seconds(-86400))), 0);
  // The 999 milliseconds are cut off, not rounded up.
  EXPECT_EQ(comms_adapter::epoch_seconds(system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999))), 1'700'000'000);
  EXPECT_GT(now_secs(), 1'700'000'000);
}

}  // namespace
}  // namespace corvel_dingtalk
