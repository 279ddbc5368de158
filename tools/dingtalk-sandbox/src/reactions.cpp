// The robot's reactions on the messages it received: emotion/reply puts one, emotion/recall takes
// it back. Both name the robot, a message the sandbox pushed (openMsgId) and that message's
// conversation (openConversationId), a text emotion (emotionType 2) by its name, and the
// text-emotion object with the same name. A name that is not one of DingTalk's own Chinese ones
// ("🤔思考中") is answered with a 500, as DingTalk answers an English name. The other refusals'
// codes and messages, the answer {"result": true}, a put of a reaction already on (accepted
// again) and a take-back of one that is not on (refused) are the sandbox's own choices
// (README.md). Which reactions are on which message is read back with GET /_sandbox/reactions.

#include <variant>

#include "sandbox.hpp"
#include "sandbox_support.hpp"

namespace dingtalk_sandbox {
namespace {

const std::set<std::string> KNOWN_EMOTIONS{"\xF0\x9F\xA4\x94\xE6\x80\x9D\xE8\x80\x83\xE4\xB8\xAD"};  // 🤔思考中
constexpr std::int64_t TEXT_EMOTION = 2;

std::optional<Refusal> check_text_emotion(const Json& body) {
  const Json* emotion = body.contains("textEmotion") ? &body.at("textEmotion") : nullptr;
  if (emotion == nullptr) return Refusal{400, "MissingtextEmotion", "textEmotion is mandatory for this action."};
  if (!emotion->is_object()) return Refusal{400, "InvalidParameter.textEmotion", "textEmotion must be an object"};
  for (const char* key : {"emotionId", "emotionName", "text", "backgroundId"}) {
    if (auto refusal = need_string(*emotion, key)) {
      return Refusal{refusal->status, refusal->code, "textEmotion." + refusal->message};
    }
  }
  if (emotion->at("emotionName") != body.at("emotionName")) {
    return Refusal{400, "InvalidParameter.textEmotion", "textEmotion.emotionName must be the emotionName"};
  }
  return std::nullopt;
}

}  // namespace

void Sandbox::note_pushed(const Json& message) {
  const Json msg_id = message.value("msgId", Json());
  const Json conversation = message.value("conversationId", Json());
  const Json robot_code = message.value("robotCode", Json());
  if (!msg_id.is_string() || !conversation.is_string() || !robot_code.is_string()) return;
  const auto id = msg_id.get<std::string>();
  if (pushed_.insert_or_assign(id, Pushed{conversation.get<std::string>(), robot_code.get<std::string>()}).second) {
    pushed_order_.push_back(id);
  }
  while (pushed_order_.size() > RECORD_LIMIT) {
    pushed_.erase(pushed_order_.front());
    reactions_.erase(pushed_order_.front());
    pushed_order_.pop_front();
  }
}

HttpAnswer Sandbox::emotion(const HttpRequest& request, const std::string& path) {
  if (request.method != "POST") {
    return api_not_found(fresh(32));
  }
  const auto call = authorized_call(request);
  if (!call) return call.error();
  const App* app = call->app;
  const Json& body = call->body;
  if (auto refusal = need_robot(body, app->client_id)) return refuse(fresh(32), *refusal);
  for (const char* key : {"openMsgId", "openConversationId", "emotionName"}) {
    if (auto refusal = need_string(body, key)) return refuse(fresh(32), *refusal);
  }
  if (!body.contains("emotionType") || !body.at("emotionType").is_number_integer() ||
      body.at("emotionType").get<std::int64_t>() != TEXT_EMOTION) {
    return refuse(fresh(32), {400, "InvalidParameter.emotionType", "emotionType must be 2 (a text emotion)"});
  }
  if (auto refusal = check_text_emotion(body)) return refuse(fresh(32), *refusal);
  const auto msg_id = body.at("openMsgId").get<std::string>();
  const auto pushed = pushed_.find(msg_id);
  // Another app's robot received it: not a message this robot can react to.
  if (pushed == pushed_.end() || pushed->second.robot_code != app->client_id) {
    return refuse(fresh(32), {400, "resource.not.found", "消息不存在 (no message the robot received has this openMsgId)"});
  }
  if (pushed->second.conversation != body.at("openConversationId").get<std::string>()) {
    return refuse(fresh(32), {400, "InvalidParameter.openConversationId", "the message was not said in this conversation"});
  }
  const auto name = body.at("emotionName").get<std::string>();
  if (!KNOWN_EMOTIONS.contains(name)) {
    return refuse(fresh(32), {500, "systemError", "系统错误 (no emotion of that name)"});
  }
  const bool put = path == EMOTION_REPLY_PATH;
  if (put) {
    reactions_[msg_id].insert(name);
  } else {
    const auto on = reactions_.find(msg_id);
    if (on == reactions_.end() || on->second.erase(name) == 0) {
      return refuse(fresh(32), {400, "emotion.not.found", "the robot has no such reaction on this message"});
    }
    if (on->second.empty()) reactions_.erase(on);
  }
  record_message(Json{{"kind", put ? "emotion-reply" : "emotion-recall"},
                      {"openMsgId", msg_id},
                      {"openConversationId", body.at("openConversationId")},
                      {"emotionName", name}});
  return json_answer(200, Json{{"result", true}});
}

HttpAnswer Sandbox::control_reactions() const {
  Json out = Json::array();
  for (const auto& [msg_id, names] : reactions_) {
    for (const auto& name : names) {
      out.push_back(Json{{"openMsgId", msg_id}, {"openConversationId", pushed_.at(msg_id).conversation}, {"emotionName", name}});
    }
  }
  return json_answer(200, Json{{"reactions", std::move(out)}});
}

}  // namespace dingtalk_sandbox
