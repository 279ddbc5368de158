#include "journal/message_extras.hpp"

#include <utility>

namespace corvel_dingtalk {

std::expected<MessageExtras, std::string> extras_of(sql::Database& database, const sql::Statement& statement,
                                                    int first_column, std::string_view platform_id) {
  MessageExtras extras;
  if (statement.column_int64(first_column) != 0) {
    auto attachments = attachments_of(database, platform_id);
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    extras.attachments = std::move(*attachments);
  }
  if (statement.column_int64(first_column + 1) != 0) {
    auto references = references_of(database, platform_id);
    if (!references) return std::unexpected(std::move(references.error()));
    extras.references = std::move(*references);
  }
  return extras;
}

}  // namespace corvel_dingtalk
