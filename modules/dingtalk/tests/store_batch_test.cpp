#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvel_test/temp_dir.hpp"
#include "journal/messages.hpp"
#include "journal/row_insert.hpp"
#include "journal_columns.hpp"
#include "journal_fixture.hpp"
#include "postgres_database.hpp"

// A batch of messages stored with multi-row statements, on the SQLite file and on PostgreSQL: the
// same rows, in the same order, as one message at a time would leave.
namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::column_of;
using corvel_dingtalk_test::inbound;

enum class Backend { SQLite, PostgreSQL };

class StoreBatch : public testing::TestWithParam<Backend> {
 protected:
  sql::Database open() {
    if (GetParam() == Backend::PostgreSQL) return corvel_dingtalk_test::connect_to_journal(corvel_dingtalk_test::create_test_database());
    return corvel_dingtalk_test::open_journal(directory_ / "messages.db");
  }

  corvel_test::TempDir directory_;
};

comms_adapter::Inbound numbered(int n) {
  auto message = inbound({.platform_id = "m" + std::to_string(n), .from_id = "staff-1", .body = "body " + std::to_string(n), .at = n});
  message.reply_route = comms_adapter::ReplyRoute{.url = "https://route.invalid/" + std::to_string(n), .expires_at_ms = n};
  return message;
}

// More than the largest statement takes, so the batch goes in statements of several sizes. A
// message stored before and a second push of one in the batch add nothing, and nor do the rows
// that came with them; a body that is not text is not stored.
TEST_P(StoreBatch, StoresEachNewMessageWithItsRowsInOrderAndNothingForTheOthers) {
  auto journal = open();
  ASSERT_EQ(store_message(journal, numbered(5)), true);

  std::vector<comms_adapter::Inbound> messages;
  for (int n = 0; n < static_cast<int>(sql::RowInsert::MAX_ROWS) + 44; ++n) messages.push_back(numbered(n));
  messages[10].attachments = {{.kind = comms_adapter::Attachment::Kind::File, .download_code = "dc-10", .name = "r.pdf"},
                              {.kind = comms_adapter::Attachment::Kind::Picture, .download_code = "dc-10b", .name = std::nullopt}};
  messages[11].mentions = {"staff-2", "staff-3"};
  messages[12].reply_to = comms_adapter::Quote{.id = "m11", .from = std::nullopt, .display = std::nullopt, .body = std::nullopt};  // completed from m11's row, earlier in the batch
  auto again = numbered(20);
  again.body = comms_adapter::Text{"pushed again"};
  again.attachments = {{.kind = comms_adapter::Attachment::Kind::File, .download_code = "dc-again", .name = std::nullopt}};
  again.reply_route = comms_adapter::ReplyRoute{.url = "https://route.invalid/again", .expires_at_ms = 1};
  messages.push_back(again);
  auto not_text = numbered(1000);
  not_text.body = comms_adapter::Template{"greeting", "en", {}};
  messages.push_back(not_text);

  sql::Transaction transaction = *sql::Transaction::begin(journal, sql::Transaction::Kind::Immediate);
  std::vector<const comms_adapter::Inbound*> batch;
  for (const auto& message : messages) batch.push_back(&message);
  auto added = store_messages(journal, batch);
  ASSERT_TRUE(added.has_value()) << added.error();
  ASSERT_TRUE(transaction.commit().has_value());

  std::vector<bool> expected(messages.size(), true);
  expected[5] = false;                        // stored before
  expected[messages.size() - 2] = false;      // m20 again
  expected[messages.size() - 1] = false;      // not text
  EXPECT_EQ(*added, expected);

  std::vector<std::string> order{"m5"};
  for (int n = 0; n < static_cast<int>(sql::RowInsert::MAX_ROWS) + 44; ++n) {
    if (n != 5) order.push_back("m" + std::to_string(n));
  }
  EXPECT_EQ(column_of(journal, "SELECT platform_id FROM messages ORDER BY rowid"), order);
  EXPECT_EQ(column_of(journal, "SELECT body FROM messages WHERE platform_id = 'm20'"), std::vector<std::string>{"body 20"});
  EXPECT_EQ(column_of(journal, "SELECT count(*) FROM reply_routes"), std::vector<std::string>{std::to_string(order.size())});
  EXPECT_EQ(column_of(journal, "SELECT url FROM reply_routes WHERE platform_id = 'm20'"),
            std::vector<std::string>{"https://route.invalid/20"});
  EXPECT_EQ(column_of(journal, "SELECT platform_id || ' ' || position || ' ' || kind || ' ' || coalesce(name, '-') || ' ' || "
                               "download_code FROM attachments ORDER BY platform_id, position"),
            (std::vector<std::string>{"m10 0 file r.pdf dc-10", "m10 1 picture - dc-10b"}));
  EXPECT_EQ(column_of(journal, "SELECT platform_id || ' ' || position || ' ' || staff_id FROM mentions ORDER BY position"),
            (std::vector<std::string>{"m11 0 staff-2", "m11 1 staff-3"}));
  EXPECT_EQ(column_of(journal, "SELECT quoted_id || ' ' || from_id || ' ' || body FROM quotes WHERE platform_id = 'm12'"),
            std::vector<std::string>{"m11 staff-1 body 11"});
}

// Text goes in as it is, whatever it holds: on PostgreSQL a batch's values travel inside array
// literals, where quotes, backslashes, braces, commas, blanks and the word NULL mean something.
TEST_P(StoreBatch, StoresAnyTextAsItIs) {
  auto journal = open();
  const std::vector<std::string> texts{"NULL", "", " ", "\"", "\\", "\\\"", "{a,b}", "x, y", "\"}\", NULL",
                                       "tab\tnew\nline", "引号「」 and 'single'", "ARRAY[1]::text", "$1 ?2"};
  std::vector<comms_adapter::Inbound> messages;
  for (std::size_t n = 0; n < texts.size(); ++n) {
    messages.push_back(inbound({.platform_id = texts[n] + "#" + std::to_string(n),
                                .from_id = texts[n],
                                .display = n % 2 == 0 ? std::optional<std::string>(texts[n]) : std::nullopt,
                                .body = texts[n]}));
  }
  std::vector<const comms_adapter::Inbound*> batch;
  for (const auto& message : messages) batch.push_back(&message);
  auto added = store_messages(journal, batch);
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(*added, std::vector<bool>(texts.size(), true));
  for (std::size_t n = 0; n < texts.size(); ++n) {
    SCOPED_TRACE(texts[n]);
    auto select = journal.prepare("SELECT platform_id, from_id, display, body FROM messages WHERE platform_id = ?1");
    ASSERT_TRUE(select.has_value());
    ASSERT_TRUE(select->bind(1, std::string_view(messages[n].platform_id)).has_value());
    ASSERT_EQ(select->step(), true);
    EXPECT_EQ(select->column_text(1), texts[n]);
    EXPECT_EQ(select->column_text(2), messages[n].from.display);
    EXPECT_EQ(select->column_text(3), texts[n]);
  }
}

// A batch inside a transaction that fails part-way leaves nothing once the transaction rolls
// back: the messages and the rows that go with them are stored together or not at all.
TEST_P(StoreBatch, ABatchRolledBackLeavesNoRowOfIt) {
  auto journal = open();
  std::vector<comms_adapter::Inbound> messages;
  for (int n = 0; n < 40; ++n) messages.push_back(numbered(n));
  std::vector<const comms_adapter::Inbound*> batch;
  for (const auto& message : messages) batch.push_back(&message);
  {
    sql::Transaction transaction = *sql::Transaction::begin(journal, sql::Transaction::Kind::Immediate);
    ASSERT_TRUE(store_messages(journal, batch).has_value());
  }  // not committed
  for (const char* table : {"messages", "reply_routes"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(column_of(journal, std::string("SELECT count(*) FROM ") + table), std::vector<std::string>{"0"});
  }
}

INSTANTIATE_TEST_SUITE_P(Journals, StoreBatch, testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::SQLite ? "sqlite" : "postgresql";
                         });

}  // namespace
}  // namespace corvel_dingtalk
