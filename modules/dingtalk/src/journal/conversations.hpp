#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "journal/database.hpp"

// The conversation each received message was said in, which a reaction on it names: a one-to-one
// message's is kept in its row (`conversation_id`, which its sender id does not carry); a group
// message's sender id begins with its conversation.
namespace corvel_dingtalk {

// The conversation of the received message `platform_id` whose sender is `from_id`: a group's
// from the sender id, a one-to-one chat's from its row; none when the journal does not know it
// (the message was stored by an older program).
std::expected<std::optional<std::string>, std::string> conversation_of(sql::Database& database,
                                                                       std::string_view platform_id,
                                                                       std::string_view from_id, bool is_group);

}  // namespace corvel_dingtalk
