#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "comms_adapter/channel.hpp"
#include "journal/messages.hpp"

// Journals built by the tests through the program's own store code.
namespace corvel_dingtalk_test {

struct Message {
  std::string platform_id{};
  std::string from_id{};
  std::optional<std::string> display{};
  std::string body{};
  std::int64_t at = 0;
  bool is_group = false;
  bool from_me = false;
};

inline comms_adapter::Inbound inbound(const Message& message) {
  return comms_adapter::Inbound{.body = comms_adapter::Text{message.body},
                                .from = {.id = message.from_id, .display = message.display, .is_group = message.is_group},
                                .platform_id = message.platform_id,
                                .at = message.at,
                                .from_me = message.from_me};
}

inline corvel_dingtalk::sql::Database open_journal(const std::filesystem::path& path) {
  auto journal = corvel_dingtalk::open_messages(path);
  if (!journal) throw std::runtime_error(journal.error());  // gtest reports it as the test's failure
  return std::move(*journal);
}

// Appends the messages in order, in one transaction.
inline void store_all(const std::filesystem::path& path, const std::vector<Message>& messages) {
  auto journal = open_journal(path);
  ASSERT_TRUE(journal.execute("BEGIN").has_value());
  for (const Message& message : messages) {
    auto stored = corvel_dingtalk::store_message(journal, inbound(message));
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }
  ASSERT_TRUE(journal.execute("COMMIT").has_value());
}

// The stored "dispatch_cursor" text; none when the key is missing.
inline std::optional<std::string> stored_cursor(const std::filesystem::path& path) {
  auto journal = open_journal(path);
  auto select = journal.prepare("SELECT value FROM meta WHERE key = 'dispatch_cursor'");
  if (!select || !select->step().value_or(false)) return std::nullopt;
  return select->column_text(0);
}

}  // namespace corvel_dingtalk_test
