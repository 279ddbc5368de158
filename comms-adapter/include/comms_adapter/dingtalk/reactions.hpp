#pragma once

// A reaction of the robot's on a message it received: put with one call and taken back with
// another, each naming the message (its msgId), the conversation it was said in and the
// reaction's name. DingTalk documents neither call for robots; what is known of them is that the
// name must be one of DingTalk's own, in Chinese ("🤔思考中", the thinking one), and that an
// English or unknown name is answered with a 500. So the paths and the name are settings of the
// program, and these calls take them as given.

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/api.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace comms_adapter::dingtalk {

inline constexpr std::string_view REACTION_PUT_PATH = "/v1.0/robot/emotion/reply";
inline constexpr std::string_view REACTION_TAKE_PATH = "/v1.0/robot/emotion/recall";
inline constexpr std::string_view THINKING_REACTION = "\xF0\x9F\xA4\x94\xE6\x80\x9D\xE8\x80\x83\xE4\xB8\xAD";  // 🤔思考中

struct MessageReaction {
  std::string message_id;       // the received message's msgId
  std::string conversation_id;  // the conversation it was said in ("cid…", one-to-one chats too)
  std::string name;
};

// The body of both calls, written by the JSON writer (the ids come from the journal, so from the
// wire): robotCode, openMsgId, openConversationId, emotionType, emotionName and the text-emotion
// object, in that order.
std::string reaction_body(std::string_view robot_code, const MessageReaction& reaction);

// Posts `reaction` to `path` (a put or a take-back) with the robot's token. An answer whose
// "result" is false is a Rejected error; any other 2xx answer is success.
net::awaitable<std::expected<void, Error>> call_reaction(Api& api, std::string path, const MessageReaction& reaction);

}  // namespace comms_adapter::dingtalk
