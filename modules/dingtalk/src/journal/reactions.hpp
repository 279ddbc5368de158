#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "comms_adapter/dingtalk/reactions.hpp"
#include "journal/database.hpp"

// The `reactions` table: every reaction the robot put on a received message, when it was put and,
// once taken back, when and by whom. A reaction is taken back by whoever first marks it so in the
// journal (one UPDATE of the rows that are still on), and only that one makes the call: a reply, a
// `react --done` and the listeners, on any host, never take one back twice.
namespace corvel_dingtalk {

using comms_adapter::dingtalk::MessageReaction;

// Notes that `reaction` is put at `at`, before the call: a put whose answer is lost may have
// been done, and the listeners take it back in time. Putting it again makes it on again.
std::expected<void, std::string> note_reaction(sql::Database& database, const MessageReaction& reaction, std::int64_t at);

// Forgets a put that DingTalk refused: nothing is there to take back.
std::expected<void, std::string> forget_reaction(sql::Database& database, const MessageReaction& reaction);

// Marks every reaction still on the message `platform_id` as taken back at `at` by `by`; the ones
// it marked, which the caller then takes back.
std::expected<std::vector<MessageReaction>, std::string> claim_reactions_on(sql::Database& database,
                                                                     std::string_view platform_id, std::int64_t at,
                                                                     std::string_view by);

// The same for at most `limit` reactions put before `put_before`, the oldest first, on messages
// the robot `robot` ("" the unnamed one) received: only its own token may take them back.
std::expected<std::vector<MessageReaction>, std::string> claim_overdue_reactions(sql::Database& database,
                                                                          std::int64_t put_before, std::int64_t limit,
                                                                          std::int64_t at, std::string_view by,
                                                                          std::string_view robot);

// Gives back a claim whose call failed without an answer from DingTalk: the reaction counts as on
// again, for the listeners to take back later.
std::expected<void, std::string> release_reaction(sql::Database& database, const MessageReaction& reaction);

}  // namespace corvel_dingtalk
