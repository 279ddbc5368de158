#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "journal/attachments.hpp"
#include "journal/database.hpp"
#include "journal/references.hpp"

// What a listed message carries besides its row: its attachments, the message it quotes and whom
// it mentions. Most messages carry none of it, and looking for it row by row is three statements
// a row: on a PostgreSQL journal three round trips each. A listing's SELECT asks instead, for each
// row, whether there is anything to look up (EXTRA_COLUMNS), and only such rows are looked up.
namespace corvel_dingtalk {

// Two columns for a SELECT … FROM messages: whether the row has attachments, and whether it quotes
// or mentions.
inline constexpr const char* EXTRA_COLUMNS =
    "EXISTS (SELECT 1 FROM attachments a WHERE a.platform_id = messages.platform_id),\n"
    "       EXISTS (SELECT 1 FROM quotes q WHERE q.platform_id = messages.platform_id)\n"
    "    OR EXISTS (SELECT 1 FROM mentions m WHERE m.platform_id = messages.platform_id)";

struct MessageExtras {
  std::vector<StoredAttachment> attachments;
  References references;
};

// The extras of the message `platform_id`, whose row `statement` is on with EXTRA_COLUMNS at
// `first_column`.
std::expected<MessageExtras, std::string> extras_of(sql::Database& database, const sql::Statement& statement,
                                                    int first_column, std::string_view platform_id);

}  // namespace corvel_dingtalk
