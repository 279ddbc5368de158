#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "comms_adapter/channel.hpp"
#include "journal/database.hpp"

// The `reply_routes` table: where an answer to a received message can be posted in its own
// conversation, and until when. The URL carries a session token: it is read only to answer, and
// never printed.
namespace corvel_dingtalk {

// Adds the rows of the messages' routes; the caller's transaction keeps them with the messages'
// rows.
std::expected<void, std::string> store_reply_routes(sql::Database& database,
                                                    std::span<const comms_adapter::Inbound* const> messages);

// Forgets the routes that expired before `now_ms`: their tokens open nothing any more. `listen`
// does it with its heartbeat.
std::expected<void, std::string> forget_expired_routes(sql::Database& database, std::int64_t now_ms);

}  // namespace corvel_dingtalk
