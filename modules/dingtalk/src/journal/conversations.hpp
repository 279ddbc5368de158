#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "comms_adapter/channel.hpp"
#include "journal/database.hpp"

// The `conversations` table: the conversation each received one-to-one message was said in, which
// its sender id does not carry (a group message's sender id begins with its conversation). A
// reaction on a message names its conversation.
namespace corvel_dingtalk {

// Adds the rows of the one-to-one messages that name their conversation; the caller's
// transaction keeps them with the messages' rows.
std::expected<void, std::string> store_conversations(sql::Database& database,
                                                     std::span<const comms_adapter::Inbound* const> messages);

// The conversation of the received message `platform_id` whose sender is `from_id`: a group's
// from the sender id, a one-to-one chat's from the table; none when the journal does not know it
// (the message was stored by an older program).
std::expected<std::optional<std::string>, std::string> conversation_of(sql::Database& database,
                                                                       std::string_view platform_id,
                                                                       std::string_view from_id, bool is_group);

}  // namespace corvel_dingtalk
