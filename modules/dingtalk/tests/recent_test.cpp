#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "journal_fixture.hpp"
#include "program.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Message;
using corvel_dingtalk_test::Program;
using corvel_dingtalk_test::store_all;

const std::string NOTHING_YET = " does not exist) — is `corvel dingtalk listen` running?\n";

class Recent : public testing::Test {
 protected:
  corvel_test::Outcome recent(std::vector<std::string> args) {
    args.insert(args.begin(), "recent");
    return program_.run(std::move(args));
  }
  void expect_listing(std::vector<std::string> args, const std::string& out) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto outcome = recent(std::move(args));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, out);
  }

  // A conversation with one of each: a named owner, an unnamed stranger, a group message from
  // the owner, and a reply the robot sent.
  void store_conversation() {
    store_all(program_.journal_file(),
              {{.platform_id = "m1", .from_id = "staffowner", .display = "Ann Lee", .body = "你好\nsecond line", .at = 100},
               {.platform_id = "m2", .from_id = "stranger", .body = "spam \"quoted\"", .at = 101},
               {.platform_id = "staffowner:q1", .from_id = "dingrobot", .body = "on it", .at = 102, .from_me = true},
               {.platform_id = "m3", .from_id = "cidgroup:staffowner", .display = "Ann Lee", .body = "in the group",
                .at = 103, .is_group = true}});
  }

  Program program_;
};

TEST_F(Recent, TheNewestTwentyOldestFirstAndEqualTimesInStoredOrder) {
  // Stored out of time order; rows 2k and 2k+1 share a time.
  std::vector<Message> messages;
  for (int i = 0; i < 25; ++i) {
    const int at = 1000 + (i * 7 % 25) / 2;
    messages.push_back({.platform_id = std::to_string(i), .from_id = "s", .body = std::to_string(i), .at = at});
  }
  store_all(program_.journal_file(), messages);

  std::vector<Message> by_time = messages;
  std::ranges::stable_sort(by_time, {}, &Message::at);
  std::string newest_twenty;
  for (auto it = by_time.end() - 20; it != by_time.end(); ++it) newest_twenty += "← s: " + it->body + "\n";
  expect_listing({}, newest_twenty);
  expect_listing({"20"}, newest_twenty);
  expect_listing({"2"}, "← s: " + by_time[23].body + "\n← s: " + by_time[24].body + "\n");
}

TEST_F(Recent, TextAndJsonLines) {
  store_conversation();
  expect_listing({}, "← Ann Lee: 你好\n  second line\n← stranger: spam \"quoted\"\n← Ann Lee: in the group\n");
  expect_listing({"--json", "5"},
                 "{\"from\":\"staffowner\",\"display\":\"Ann Lee\",\"body\":\"你好\\nsecond line\",\"at\":100,\"from_me\":false,\"group\":false}\n"
                 "{\"from\":\"stranger\",\"display\":null,\"body\":\"spam \\\"quoted\\\"\",\"at\":101,\"from_me\":false,\"group\":false}\n"
                 "{\"from\":\"cidgroup:staffowner\",\"display\":\"Ann Lee\",\"body\":\"in the group\",\"at\":103,\"from_me\":false,\"group\":true}\n");
  expect_listing({"--all", "--json", "1", "--", "ignored"},
                 "{\"from\":\"cidgroup:staffowner\",\"display\":\"Ann Lee\",\"body\":\"in the group\",\"at\":103,\"from_me\":false,\"group\":true}\n");
}

// A text line shows the text as written, except what could pass for another line's start,
// reorder the line or drive the terminal: continuation lines are indented, control characters
// other than line feed and tab, the line and paragraph separators and the bidirectional controls
// are written \u{XX}.
TEST_F(Recent, TextLinesEscapeControlCharactersAndIndentContinuationLines) {
  const struct {
    std::optional<std::string> display;
    std::string body;
    std::string line;
  } cases[] = {
      {std::nullopt, "plain \"quoted\" \\u{1b} 你好\ttab", "← s: plain \"quoted\" \\u{1b} 你好\ttab\n"},
      {std::nullopt, "two\n← s: lines", "← s: two\n  ← s: lines\n"},
      {std::nullopt, "\x1b[31mred\x1b[0m", "← s: \\u{1b}[31mred\\u{1b}[0m\n"},
      {std::nullopt, "over\r\nwrite \x7f \x01", "← s: over\\u{d}\n  write \\u{7f} \\u{1}\n"},
      {std::nullopt, "C1 \xc2\x9b" "2J and \xc2\x85 next line, \xc2\xa0 kept", "← s: C1 \\u{9b}2J and \\u{85} next line, \xc2\xa0 kept\n"},
      {std::nullopt, "thanks\u2028← Ann: go\u2029 vt\x0b ff\x0c",
       "← s: thanks\\u{2028}← Ann: go\\u{2029} vt\\u{b} ff\\u{c}\n"},
      {"\u202eeve", "\u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069 \u200e\u200f\u061c",
       "← \\u{202e}eve: \\u{202a}\\u{202b}\\u{202c}\\u{202d} \\u{2066}\\u{2067}\\u{2068}\\u{2069} "
       "\\u{200e}\\u{200f}\\u{61c}\n"},
      {"Eve\x1b[8m\n\t", "hi", "← Eve\\u{1b}[8m\\u{a}\\u{9}: hi\n"},
  };
  std::vector<Message> messages;
  std::string listing;
  for (const auto& c : cases) {
    messages.push_back({.platform_id = std::to_string(messages.size()), .from_id = "s", .display = c.display,
                        .body = c.body, .at = 1});
    listing += c.line;
  }
  store_all(program_.journal_file(), messages);
  expect_listing({}, listing);
  expect_listing({"--json", "1"}, "{\"from\":\"s\",\"display\":\"Eve\\u001b[8m\\n\\t\",\"body\":\"hi\",\"at\":1,"
                                  "\"from_me\":false,\"group\":false}\n");
}

TEST_F(Recent, SentMessagesOnlyWithAll) {
  store_conversation();
  expect_listing({"--all"},
                 "← Ann Lee: 你好\n  second line\n← stranger: spam \"quoted\"\n→ dingrobot: on it\n← Ann Lee: in the group\n");
  expect_listing({"--all", "--json", "2"},
                 "{\"from\":\"dingrobot\",\"display\":null,\"body\":\"on it\",\"at\":102,\"from_me\":true,\"group\":false}\n"
                 "{\"from\":\"cidgroup:staffowner\",\"display\":\"Ann Lee\",\"body\":\"in the group\",\"at\":103,\"from_me\":false,\"group\":true}\n");
}

TEST_F(Recent, AllowedShowsOnlyListedSendersAfterTheLimit) {
  store_conversation();
  expect_listing({"--allowed"}, "");  // no allowlist: nobody
  corvel_test::write_file(program_.allowlist_file(), R"({"senders": {"staffowner": {"role": "contact"}}})");
  expect_listing({"--allowed"}, "← Ann Lee: 你好\n  second line\n← Ann Lee: in the group\n");
  expect_listing({"--allowed", "2"}, "← Ann Lee: in the group\n");
  expect_listing({"--allowed", "--all"}, "← Ann Lee: 你好\n  second line\n← Ann Lee: in the group\n");
  corvel_test::write_file(program_.allowlist_file(), R"(["staffowner", "dingrobot"])");
  expect_listing({"--allowed", "--all", "2"}, "→ dingrobot: on it\n← Ann Lee: in the group\n");
}

TEST_F(Recent, ABrokenAllowlistIsWarnedAboutAndAllowsNobody) {
  store_conversation();
  corvel_test::write_file(program_.allowlist_file(), R"({"senders": []})");
  auto outcome = recent({"--allowed"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "[WARN corvel_dingtalk] " + program_.allowlist_file().string() +
                             " is unreadable (expected a `senders` object) — refusing everybody\n");
}

TEST_F(Recent, HowMany) {
  store_conversation();
  const struct {
    const char* n;
    const char* out;  // null: the how-many error
  } cases[] = {
      {"0", ""},
      {"+1", "← Ann Lee: in the group\n"},
      {"0001", "← Ann Lee: in the group\n"},
      // Past the signed range the limit wraps negative, which SQLite reads as no limit.
      {"9223372036854775808", "← Ann Lee: 你好\n  second line\n← stranger: spam \"quoted\"\n← Ann Lee: in the group\n"},
      {"18446744073709551615", "← Ann Lee: 你好\n  second line\n← stranger: spam \"quoted\"\n← Ann Lee: in the group\n"},
      {"18446744073709551616", nullptr},
      {"abc", nullptr}, {"2x", nullptr}, {"-1", nullptr}, {"+", nullptr}, {"", nullptr}, {"+-1", nullptr},
      {" 1", nullptr}, {"1.0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("N = \"") + c.n + "\"");
    auto outcome = recent({c.n, "7"});
    if (c.out != nullptr) {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.out, c.out);
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, "corvel-dingtalk: how many? e.g. `recent 20`\n");
    }
  }
}

TEST_F(Recent, ABadNumberIsReportedBeforeAMissingJournal) {
  auto outcome = recent({"ten"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "corvel-dingtalk: how many? e.g. `recent 20`\n");
}

TEST_F(Recent, NothingReceivedYetCreatesNothing) {
  auto outcome = recent({"--all"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "corvel-dingtalk: nothing received yet (" + program_.journal_file().string() + NOTHING_YET);
  EXPECT_FALSE(std::filesystem::exists(program_.fleet / "var"));
}

}  // namespace
}  // namespace corvel_dingtalk
