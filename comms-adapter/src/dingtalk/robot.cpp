// The robot's sends and the send-only health probe.

#include "comms_adapter/dingtalk/api.hpp"
#include "comms_adapter/dingtalk/stream.hpp"
#include "compact_json.hpp"

namespace comms_adapter::dingtalk {
namespace {

constexpr std::string_view TEXT_MESSAGE_KEY = "sampleText";

}  // namespace

net::awaitable<std::expected<Sent, Error>> Api::send_text_to_user(std::string staff_id, std::string text) {
  Json body;
  body["robotCode"] = client_id_;
  body["userIds"] = Json::array({staff_id});
  body["msgKey"] = TEXT_MESSAGE_KEY;
  body["msgParam"] = text_param(text);
  auto answer = co_await post_with_token(std::string(USER_SEND_PATH), compact_json(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_user_send(*answer, staff_id);
}

net::awaitable<std::expected<Sent, Error>> Api::send_text_to_group(std::string conversation_id, std::string text) {
  Json body;
  body["robotCode"] = client_id_;
  body["openConversationId"] = conversation_id;
  body["msgKey"] = TEXT_MESSAGE_KEY;
  body["msgParam"] = text_param(text);
  auto answer = co_await post_with_token(std::string(GROUP_SEND_PATH), compact_json(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_group_send(*answer);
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
