#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "comms_adapter/disclose.hpp"
#include "corvel_test/temp_dir.hpp"

namespace comms_adapter::disclose {
namespace {

using corvel_test::read_file;
using corvel_test::write_file;

const std::string LINE =
    "[This conversation includes an AI assistant operated by Halvorn; messages may be written or drafted by AI.]";

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(DisclosureDue, MoreThanADaySinceTheLastMessage) {
  const std::int64_t t = 1'700'000'000;
  const struct {
    const char* name;
    std::optional<std::uint64_t> last;
    std::int64_t now;
    bool due;
  } cases[] = {
      {"first contact", std::nullopt, t, true},
      {"exactly a day", t - 86400, t, false},
      {"a day and a second", t - 86401, t, true},
      {"entry in the future", t + 5, t, false},
      {"clock before the epoch", 0, 0, false},
      {"clock before the epoch, first contact", std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(disclosure_due(c.last, c.now), c.due);
  }
}

TEST(Ledger, FirstContactDisclosesAndRecordCreatesTheLedger) {
  corvel_test::TempDir root;
  auto directory = root / "fleet/config";
  auto first = enforce(directory, "dingtalk:manager4711", "hello");
  EXPECT_TRUE(first.disclosed);
  EXPECT_EQ(first.text, LINE + "\n\nhello");
  EXPECT_FALSE(std::filesystem::exists(directory));

  const auto before = now();
  ASSERT_TRUE(record(directory, "dingtalk:manager4711"));
  auto ledger = Store::parse(read_file(directory / "disclosures.json"));
  ASSERT_TRUE(ledger);
  ASSERT_EQ(ledger->last.size(), 1u);
  EXPECT_GE(static_cast<std::int64_t>(ledger->last.at("dingtalk:manager4711")), before);

  auto again = enforce(directory, "dingtalk:manager4711", "hello");
  EXPECT_FALSE(again.disclosed);
  EXPECT_EQ(again.text, "hello");
  // Another letter case is another conversation.
  EXPECT_TRUE(enforce(directory, "dingtalk:MANAGER4711", "").disclosed);
  EXPECT_EQ(enforce(directory, "dingtalk:MANAGER4711", "").text, LINE + "\n\n");
}

TEST(Ledger, WrittenPrettyWithKeysInByteOrder) {
  Store store;
  store.last = {{"dingtalk:b", 2}, {"dingtalk:A", 1}};
  EXPECT_EQ(store.to_json(), "{\n  \"last\": {\n    \"dingtalk:A\": 1,\n    \"dingtalk:b\": 2\n  }\n}");
  EXPECT_EQ(Store{}.to_json(), "{\n  \"last\": {}\n}");
}

TEST(Ledger, OldEntriesDiscloseRecentOnesDoNot) {
  corvel_test::TempDir directory;
  write_file(directory / "disclosures.json", "{\"last\": {\"old\": " + std::to_string(now() - 90000) +
                                                 ", \"recent\": " + std::to_string(now() - 3600) + "}}");
  EXPECT_TRUE(enforce(directory.path(), "old", "x").disclosed);
  EXPECT_FALSE(enforce(directory.path(), "recent", "x").disclosed);
}

TEST(Ledger, AnUnreadableLedgerDisclosesAndIsReplaced) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"invalid JSON", "{\"last\": {\"k\": 1"},
      {"duplicated last", "{\"last\": {\"k\": 1}, \"last\": {\"k\": 1}}"},
      {"negative time", "{\"last\": {\"k\": -1}}"},
      {"not an object", "[1]"},
      {"invalid UTF-8", "{\"last\": {\"k\xff\": 1}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvel_test::TempDir directory;
    write_file(directory / "disclosures.json", c.content);
    EXPECT_TRUE(enforce(directory.path(), "k", "x").disclosed);
    ASSERT_TRUE(record(directory.path(), "new"));
    auto ledger = Store::parse(read_file(directory / "disclosures.json"));
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->last.size(), 1u);
    EXPECT_TRUE(ledger->last.contains("new"));
  }
}

TEST(Ledger, ExtraTopLevelKeysAreReadAndDropped) {
  corvel_test::TempDir directory;
  write_file(directory / "disclosures.json", "{\"note\": \"x\", \"last\": {\"k\": " + std::to_string(now()) + "}}");
  EXPECT_FALSE(enforce(directory.path(), "k", "x").disclosed);
  ASSERT_TRUE(record(directory.path(), "k"));
  EXPECT_EQ(read_file(directory / "disclosures.json").find("note"), std::string::npos);
}

TEST(Ledger, ADirectoryThatCannotBeCreatedIsReported) {
  corvel_test::TempDir root;
  write_file(root / "config", "a file where the directory should be");
  auto recorded = record(root / "config", "k");
  ASSERT_FALSE(recorded);
  EXPECT_TRUE(recorded.error().starts_with("disclosure store dir: ")) << recorded.error();
}

}  // namespace
}  // namespace comms_adapter::disclose
