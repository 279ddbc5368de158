// The robot's sends and the send-only health probe.

#include "comms_adapter/dingtalk/api.hpp"
#include "comms_adapter/dingtalk/stream.hpp"
#include "compact_json.hpp"

#include <cstdio>

namespace comms_adapter::dingtalk {
namespace {

constexpr std::string_view TEXT_MESSAGE_KEY = "sampleText";

// `text` as a double-quoted literal with backslash escapes, so an odd id shows exactly what was sent.
std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

bool non_empty_array(const Json& answer, std::string_view key) {
  auto found = answer.find(key);
  return found != answer.end() && found->is_array() && !found->empty();
}

Sent accepted(const Json& answer) {
  auto key = answer.find("processQueryKey");
  return Sent{key != answer.end() && key->is_string() ? key->get<std::string>() : std::string()};
}

}  // namespace

net::awaitable<std::expected<Sent, Error>> Api::send_text_to_user(std::string staff_id, std::string text) {
  Json body;
  body["robotCode"] = client_id_;
  body["userIds"] = Json::array({staff_id});
  body["msgKey"] = TEXT_MESSAGE_KEY;
  body["msgParam"] = text_param(text);
  auto answer = co_await post_with_token(std::string(USER_SEND_PATH), compact_json(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (non_empty_array(*answer, "invalidStaffIdList")) {
    co_return std::unexpected(Error::rejected(
        "dingtalk does not know user id " + quoted_literal(staff_id) +
        " \u2014 send needs the senderStaffId `recent` shows, and the person must be in the robot's own organisation"));
  }
  if (non_empty_array(*answer, "flowControlledStaffIdList")) {
    co_return std::unexpected(Error::transport("dingtalk flow-controlled the send to " + quoted_literal(staff_id) +
                                               " \u2014 too many robot messages to this person; retry later"));
  }
  co_return accepted(*answer);
}

net::awaitable<std::expected<Sent, Error>> Api::send_text_to_group(std::string conversation_id, std::string text) {
  Json body;
  body["robotCode"] = client_id_;
  body["openConversationId"] = conversation_id;
  body["msgKey"] = TEXT_MESSAGE_KEY;
  body["msgParam"] = text_param(text);
  auto answer = co_await post_with_token(std::string(GROUP_SEND_PATH), compact_json(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return accepted(*answer);
}

net::awaitable<std::expected<Sent, Error>> DingTalkChannel::send(const Outbound& outbound) {
  if (auto permitted = describe().capabilities.permits(outbound); !permitted) {
    co_return std::unexpected(std::move(permitted.error()));
  }
  const auto* body = std::get_if<Text>(&outbound.body);
  if (body == nullptr) co_return std::unexpected(Error::unsupported("the dingtalk transport sends text only so far"));
  if (outbound.to.is_group) co_return co_await api_->send_text_to_group(outbound.to.id, body->text);
  co_return co_await api_->send_text_to_user(outbound.to.id, body->text);
}

net::awaitable<Health> DingTalkChannel::health() {
  if (task_) co_return stream_health();
  auto token = co_await api_->access_token();
  if (token) co_return Healthy{};
  if (token.error().kind() == Error::Kind::Auth) co_return Down{"credentials refused: " + token.error().detail()};
  co_return Down{token.error().render()};
}

}  // namespace comms_adapter::dingtalk
