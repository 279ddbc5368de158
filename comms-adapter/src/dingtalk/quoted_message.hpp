#pragma once

// What a robot message says about other messages and people: the earlier message it quotes, the
// people it mentions, and where an answer to it can be posted.

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/wire.hpp"

#include <optional>
#include <string>
#include <vector>

namespace comms_adapter::dingtalk::wire {

// The quoted message of a reply ("text.repliedMsg", or only an "originalMsgId"). Its text is
// "content.content" or "content.text", else what robot_content.hpp makes of its msgType and
// content, as Quote::excerpt keeps it. In a group its
// sender is written as the journal writes senders there: "{conversation}:{sender}". Nothing
// when the message quotes nothing, or names neither the quoted message nor any of its text.
std::optional<Quote> read_quote(const RobotMessage& message);

// The staff ids of "atUsers", in order and once each, without the robot itself and without
// entries that carry no staff id.
std::vector<std::string> read_mentions(const RobotMessage& message);

// The session webhook, when the message has one.
std::optional<ReplyRoute> read_reply_route(const RobotMessage& message);

}  // namespace comms_adapter::dingtalk::wire
