#pragma once

// Taking back a message the robot sent, by the processQueryKey its send gave. DingTalk allows it
// for 24 hours; the answer lists the keys it recalled ("successResult") and, for each it would
// not, why ("failedResult").

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/api.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace comms_adapter::dingtalk {

inline constexpr std::string_view USER_RECALL_PATH = "/v1.0/robot/otoMessages/batchRecall";
inline constexpr std::string_view GROUP_RECALL_PATH = "/v1.0/robot/groupMessages/recall";

// Recalls the message `key` sent to `to` (a group when `to.is_group`).
net::awaitable<std::expected<void, Error>> recall_message(Api& api, const Address& to, const std::string& key);

}  // namespace comms_adapter::dingtalk
