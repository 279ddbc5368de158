#include "sandbox.hpp"
#include "sandbox_support.hpp"

// Session webhooks: every robot message the sandbox pushes carries a URL of its own that answers
// in that message's conversation without an access token, until it expires (the message's
// sessionWebhookExpiredTime, 90 minutes, on the sandbox's settable clock). And quotes: a message pushed as a reply to an earlier one carries
// what DingTalk shows of the quoted message.

namespace dingtalk_sandbox {
namespace {

// DingTalk answers a session webhook with 200 and an errcode; 300001 after expiry is DingTalk's,
// the other codes are the sandbox's own choice.
HttpAnswer webhook_answer(int errcode, const std::string& errmsg) {
  return json_answer(200, Json{{"errcode", errcode}, {"errmsg", errmsg}});
}

std::string string_at(const Json& object, const char* key) {
  return object.contains(key) && object.at(key).is_string() ? object.at(key).get<std::string>() : std::string();
}

bool is_string_array(const Json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_string(); });
}

// The msgtype and content of an answer, or why DingTalk would refuse it.
std::variant<std::pair<std::string, Json>, std::string> answer_content(const Json& body) {
  const std::string type = string_at(body, "msgtype");
  if (type == "text") {
    const Json text = body.value("text", Json());
    if (!text.is_object() || string_at(text, "content").empty()) return std::string("text.content is required");
    return std::pair{type, Json{{"content", text.at("content")}}};
  }
  if (type == "markdown") {
    const Json markdown = body.value("markdown", Json());
    if (!markdown.is_object() || string_at(markdown, "title").empty() || string_at(markdown, "text").empty()) {
      return std::string("markdown.title and markdown.text are required");
    }
    return std::pair{type, Json{{"title", markdown.at("title")}, {"text", markdown.at("text")}}};
  }
  return std::string("msgtype must be text or markdown");
}

}  // namespace

std::string Sandbox::open_session(const Json& message, const App& app) {
  const std::string token = fresh(32);
  sessions_[token] = Session{.client_id = app.client_id,
                             .conversation_type = string_at(message, "conversationType"),
                             .conversation_id = string_at(message, "conversationId"),
                             .sender_staff_id = string_at(message, "senderStaffId"),
                             .expires_ms = message.value("sessionWebhookExpiredTime", Json(0)).is_number_integer()
                                               ? message.at("sessionWebhookExpiredTime").get<std::int64_t>()
                                               : 0};
  session_order_.push_back(token);
  while (session_order_.size() > RECORD_LIMIT) {
    sessions_.erase(session_order_.front());
    session_order_.pop_front();
  }
  return base_url() + std::string(SESSION_SEND_PATH) + "?session=" + token;
}

HttpAnswer Sandbox::session_send(const HttpRequest& request) {
  if (request.method != "POST") return webhook_answer(404, "the session webhook answers POST");
  const auto token = request.query("session");
  const auto session = token ? sessions_.find(*token) : sessions_.end();
  if (session == sessions_.end()) return webhook_answer(310000, "invalid session");
  if (now_millis() + clock_offset_ * 1000 > session->second.expires_ms) {
    return webhook_answer(300001, "session is expired");
  }
  const auto body = parse(request.body);
  if (!body || !body->is_object()) return webhook_answer(40035, "the body must be a JSON object");
  auto content = answer_content(*body);
  if (const auto* problem = std::get_if<std::string>(&content)) return webhook_answer(40035, *problem);
  auto& [type, shown] = std::get<std::pair<std::string, Json>>(content);

  Json at_ids = Json::array();
  if (body->contains("at")) {
    const Json& at = body->at("at");
    if (!at.is_object() || (at.contains("atUserIds") && !is_string_array(at.at("atUserIds")))) {
      return webhook_answer(40035, "at.atUserIds must be an array of staff ids");
    }
    if (at.contains("atUserIds")) at_ids = at.at("atUserIds");
  }
  // DingTalk highlights a mention only in a text whose content names the person: "@{userId}".
  Json mentioned = Json::array();
  const std::string said = type == "text" ? shown.at("content").get<std::string>() : std::string();
  for (const auto& id : at_ids) {
    const auto& staff = id.get_ref<const std::string&>();
    for (auto at = said.find('@'); at != std::string::npos; at = said.find('@', at + 1)) {
      if (said.compare(at + 1, staff.size(), staff) == 0) {
        mentioned.push_back(id);
        break;
      }
    }
  }

  const Session& to = session->second;
  const std::string msg_id = std::string("msg").append(fresh(24));
  const bool group = to.conversation_type == "2";
  Json record{{"via", "sessionWebhook"}, {"msgId", msg_id}, {"msgtype", type}, {"content", shown}};
  if (group) {
    record["openConversationId"] = to.conversation_id;
  } else {
    record["userId"] = to.sender_staff_id;
  }
  record["atUserIds"] = at_ids;
  record["mentioned"] = mentioned;
  record["robotCode"] = to.client_id;  // the robot that answers: the one the message went to
  record_message(std::move(record));
  const App& robot = *app_of(to.client_id);
  remember_said(msg_id, Json{{"msgType", type},
                             {"msgId", msg_id},
                             {"senderId", robot_user_id(robot)},
                             {"senderNick", robot_name(robot)},
                             {"createdAt", now_millis()},
                             {"content", type == "text" ? shown : Json{{"text", shown.at("text")}}}});
  return webhook_answer(0, "ok");
}

void Sandbox::remember_said(const std::string& msg_id, Json quotable) {
  if (msg_id.empty()) return;
  if (said_.insert_or_assign(msg_id, std::move(quotable)).second) said_order_.push_back(msg_id);
  while (said_order_.size() > RECORD_LIMIT) {
    said_.erase(said_order_.front());
    said_order_.pop_front();
  }
}

// A message known to the sandbox is quoted whole; of any other only the id is given, as DingTalk
// sometimes does.
void Sandbox::quote_into(Json& message, const Json& reply_to) {
  const std::string id = reply_to.is_string() ? reply_to.get<std::string>() : std::string();
  Json text = message.value("text", Json::object());
  if (!text.is_object()) text = Json::object();
  text["isReplyMsg"] = true;
  if (const auto said = said_.find(id); said != said_.end()) {
    text["repliedMsg"] = said->second;
  } else {
    message["originalMsgId"] = id;
  }
  message["text"] = std::move(text);
}

}  // namespace dingtalk_sandbox
