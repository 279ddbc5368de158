/*
 * Reads from a parsed robot message the quote it answers, the people it mentions and the webhook
 * for a direct answer. The readers keep no state, and a missing or wrongly typed field turns into
 * an empty value or nullopt. The quote's id, sender and text each have fallbacks that are tried in
 * turn, and content that holds no plain text is described by read_content.
 */
#include "quoted_message.hpp"

#include "comms_adapter/dingtalk/robot_content.hpp"

#include <algorithm>

namespace comms_adapter::dingtalk::wire {
namespace {

using json_record::Json;

// The non-empty string at `key` of `object`; "" for anything else.
std::string text_at(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// A string content is returned at once, even an empty one; an object is searched for its text
// before msgType counts. With msgType "audio" and {"recognition": "hi"} the quote reads "[voice]
// hi".
std::optional<std::string> quoted_text(const Json& quoted) {
  const auto content = quoted.find("content");
  if (content == quoted.end()) return std::nullopt;
  if (content->is_string()) return Quote::excerpt(content->get_ref<const std::string&>());
  for (const char* key : {"content", "text"}) {
    if (std::string text = text_at(*content, key); !text.empty()) return Quote::excerpt(text);
  }
  const std::string type = text_at(quoted, "msgType");
  // read_content has no branch for "text", so without this return a text quote with no text would
  // read "[unsupported message: text]".
  if (type.empty() || type == "text") return std::nullopt;
  return Quote::excerpt(read_content(type, *content).body);
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<Quote> read_quote(const RobotMessage& message) {
  const Json& quoted = message.text.replied_msg;
  // One of the three signs is enough to go on, as a reply may carry only an original id.
  if (!message.text.is_reply_msg && !quoted.is_object() && message.original_msg_id.empty()) return std::nullopt;
  Quote quote;
  quote.id = text_at(quoted, "msgId");
  if (quote.id.empty()) quote.id = text_at(quoted, "originalMsgId");
  if (quote.id.empty()) quote.id = message.original_msg_id;
  std::string sender = text_at(quoted, "senderStaffId");
  if (sender.empty()) sender = text_at(quoted, "senderId");
  // In conversation "c1" sender "u7" becomes "c1:u7". An empty sender is left alone, so that it
  // ends as nullopt and not as "c1:".
  if (!sender.empty() && message.conversation_type == "2") sender = message.conversation_id + ":" + sender;
  quote.from = non_empty(std::move(sender));
  quote.display = non_empty(text_at(quoted, "senderNick"));
  quote.body = quoted.is_object() ? quoted_text(quoted) : std::nullopt;
  if (quote.id.empty() && !quote.body) return std::nullopt;
  return quote;
}

std::vector<std::string> read_mentions(const RobotMessage& message) {
  std::vector<std::string> mentions;
  if (!message.at_users.is_array()) return mentions;
  for (const Json& user : message.at_users) {
    std::string staff = text_at(user, "staffId");
    // Without the check for an empty chatbot_user_id, the "" that text_at gives for a missing
    // dingtalkId would match it, and people would be taken for the robot.
    const bool robot = !message.chatbot_user_id.empty() && text_at(user, "dingtalkId") == message.chatbot_user_id;
    if (staff.empty() || robot || std::ranges::find(mentions, staff) != mentions.end()) continue;
    mentions.push_back(std::move(staff));
  }
  return mentions;
}

std::optional<ReplyRoute> read_reply_route(const RobotMessage& message) {
  if (message.session_webhook.empty()) return std::nullopt;
  return ReplyRoute{.url = message.session_webhook, .expires_at_ms = message.session_webhook_expired_time};
}

}  // namespace comms_adapter::dingtalk::wire
