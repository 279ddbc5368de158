#include "journal/conversations.hpp"

#include <utility>
#include <vector>

#include "journal/row_insert.hpp"

namespace corvel_dingtalk {
namespace {

const sql::RowInsert INSERT_CONVERSATIONS("INSERT INTO conversations (platform_id, conversation_id)", "tt",
                                          " ON CONFLICT DO NOTHING");
constexpr const char* SELECT_CONVERSATION = "SELECT conversation_id FROM conversations WHERE platform_id = ?1";

}  // namespace

std::expected<void, std::string> store_conversations(sql::Database& database,
                                                     std::span<const comms_adapter::Inbound* const> messages) {
  std::vector<sql::Value> rows;
  for (const comms_adapter::Inbound* message : messages) {
    if (message->from.is_group || message->from_me || !message->conversation) continue;
    rows.insert(rows.end(), {std::string_view(message->platform_id), std::string_view(*message->conversation)});
  }
  return INSERT_CONVERSATIONS.run(database, rows);
}

std::expected<std::optional<std::string>, std::string> conversation_of(sql::Database& database,
                                                                       std::string_view platform_id,
                                                                       std::string_view from_id, bool is_group) {
  // A group sender is "{conversation}:{staff id}"; conversation ids carry no colon.
  if (is_group) return std::string(from_id.substr(0, from_id.find(':')));
  auto select = database.prepare(SELECT_CONVERSATION);
  if (!select) return std::unexpected(std::move(select.error()));
  if (auto bound = select->bind(1, platform_id); !bound) return std::unexpected(std::move(bound.error()));
  auto found = select->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  return select->column_text(0);
}

}  // namespace corvel_dingtalk
