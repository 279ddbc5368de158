#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "journal/database.hpp"

// Which sent messages were recalled, kept beside the journal's rows (which never change): one row
// per recalled message's platform_id, with the time of the recall (the `recalls` table, created by
// the journal's schema steps).
namespace corvel_dingtalk {

// The platform_id ("{target}:{id}") of the program's own send whose id is `send_id`; nothing
// when there is no such send (a received message's id included).
std::expected<std::optional<std::string>, std::string> find_sent(sql::Database& database,
                                                                 std::string_view send_id);

// Marks the sent message `platform_id` as recalled at `at`; marking it again keeps the first time.
std::expected<void, std::string> mark_recalled(sql::Database& database, std::string_view platform_id,
                                               std::int64_t at);

}  // namespace corvel_dingtalk
