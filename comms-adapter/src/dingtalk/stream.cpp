#include "comms_adapter/dingtalk/stream.hpp"

namespace comms_adapter::dingtalk {

DingTalkChannel::DingTalkChannel(std::string client_id, std::string client_secret)
    : DingTalkChannel(
          std::make_shared<Api>(std::move(client_id), std::move(client_secret), ApiOptions::from_environment())) {}

DingTalkChannel::DingTalkChannel(std::shared_ptr<Api> api) : api_(std::move(api)) {}

net::awaitable<std::expected<Received, Error>> DingTalkChannel::receive(std::optional<std::string>) {
  // Only a stream session fills an inbox; a send-only channel has received nothing.
  co_return Received{};
}

ChannelInfo DingTalkChannel::describe() const {
  return ChannelInfo{
      .account = api_->client_id(),
      .platform = Platform{Platform::Other{"dingtalk"}},
      .details = {{"transport", "stream-mode"}, {"listening", "no (send-only)"}},
      .capabilities = Capabilities{.text = true, .media = false, .groups = true, .reactions = true, .templates = false},
  };
}

}  // namespace comms_adapter::dingtalk
