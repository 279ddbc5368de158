// The robot's sends and the send-only health probe.

#include "comms_adapter/dingtalk/api.hpp"
#include "comms_adapter/dingtalk/stream.hpp"
#include "comms_adapter/dingtalk/robot_message.hpp"

namespace comms_adapter::dingtalk {

// The address and the message live in this frame while the send borrows them.
net::awaitable<std::expected<Sent, Error>> Api::send_text_to_user(std::string staff_id, std::string text) {
  const Address to{std::move(staff_id), std::nullopt, false};
  const RobotMessage message = text_message(text);
  auto sent = co_await send_robot_message(*this, to, message);
  co_return sent;
}

net::awaitable<std::expected<Sent, Error>> Api::send_text_to_group(std::string conversation_id, std::string text) {
  const Address to{std::move(conversation_id), std::nullopt, true};
  const RobotMessage message = text_message(text);
  auto sent = co_await send_robot_message(*this, to, message);
  co_return sent;
}

// The caller must keep `outbound` alive until the coroutine ends; the text and the id are passed
// on as strings of their own.
net::awaitable<std::expected<Sent, Error>> DingTalkChannel::send(const Outbound& outbound) {
  // Asked first, so that an outbound the capabilities refuse costs no request.
  if (auto permitted = describe().capabilities.permits(outbound); !permitted) {
    co_return std::unexpected(std::move(permitted.error()));
  }
  const auto* body = std::get_if<Text>(&outbound.body);
  // get_if gives null for a body of another kind, so this return also guards the uses of
  // body->text below.
  if (body == nullptr) co_return std::unexpected(Error::unsupported("the dingtalk transport sends text only so far"));
  if (outbound.to.is_group) co_return co_await api_->send_text_to_group(outbound.to.id, body->text);
  co_return co_await api_->send_text_to_user(outbound.to.id, body->text);
}

// While a socket task exists, the state of its link is the answer and no token is asked for. In
// send-only mode there is no link to look at, so getting an access token serves as the probe.
net::awaitable<Health> DingTalkChannel::health() {
  if (task_) co_return link_health();
  auto token = co_await api_->access_token();
  if (token) co_return Healthy{};
  // Refused credentials get a wording of their own, which tells them apart from the other failures
  // reported below.
  if (token.error().kind() == Error::Kind::Auth) co_return Down{"credentials refused: " + token.error().detail()};
  co_return Down{token.error().render()};
}

}  // namespace comms_adapter::dingtalk
