#include "journal/conversations.hpp"

#include <utility>


namespace corvel_dingtalk {

std::expected<std::optional<std::string>, std::string> conversation_of(sql::Database& database,
                                                                       std::string_view platform_id,
                                                                       std::string_view from_id, bool is_group) {
  // A group sender is "{conversation}:{staff id}"; conversation ids carry no colon.
  if (is_group) return std::string(from_id.substr(0, from_id.find(':')));
  auto select = database.prepare("SELECT conversation_id FROM messages WHERE platform_id = ?1");
  if (!select) return std::unexpected(std::move(select.error()));
  if (auto bound = select->bind(1, platform_id); !bound) return std::unexpected(std::move(bound.error()));
  auto found = select->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  return select->column_text(0);
}

}  // namespace corvel_dingtalk
