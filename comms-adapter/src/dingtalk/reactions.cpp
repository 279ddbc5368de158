#include "comms_adapter/dingtalk/reactions.hpp"

#include "compact_json.hpp"

namespace comms_adapter::dingtalk {
namespace {

// A text reaction; the id and background of DingTalk's thinking reaction, which the calls are
// reported to need whatever the name (unconfirmed, like the calls).
constexpr int TEXT_EMOTION = 2;
constexpr std::string_view EMOTION_ID = "2659900";
constexpr std::string_view BACKGROUND_ID = "im_bg_1";

}  // namespace

std::string reaction_body(std::string_view robot_code, const MessageReaction& reaction) {
  Json body;
  body["robotCode"] = robot_code;
  body["openMsgId"] = reaction.message_id;
  body["openConversationId"] = reaction.conversation_id;
  body["emotionType"] = TEXT_EMOTION;
  body["emotionName"] = reaction.name;
  body["textEmotion"] = Json{{"emotionId", EMOTION_ID},
                             {"emotionName", reaction.name},
                             {"text", reaction.name},
                             {"backgroundId", BACKGROUND_ID}};
  return compact_json(body);
}

net::awaitable<std::expected<void, Error>> call_reaction(Api& api, std::string path, const MessageReaction& reaction) {
  auto answer = co_await api.post_with_token(std::move(path), reaction_body(api.client_id(), reaction));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (const auto result = answer->find("result"); result != answer->end() && result->is_boolean() && !result->get<bool>()) {
    co_return std::unexpected(Error::rejected("dingtalk answered that it did nothing (\"result\": false)"));
  }
  co_return std::expected<void, Error>{};
}

}  // namespace comms_adapter::dingtalk
