#pragma once

// DingTalkChannel: the DingTalk implementation of the Channel operations. Sends go through the
// OpenAPI client as the robot; received messages will arrive over a Stream Mode session.
//
// A channel that never connected is send-only: its health is whether a token can be had, it
// describes itself as not listening, and it has nothing to receive.

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/api.hpp"

#include <memory>
#include <optional>
#include <string>

namespace comms_adapter::dingtalk {

class DingTalkChannel final : public Channel {
 public:
  // The robot app's credentials; the endpoint and extra trust anchors come from the environment
  // (ApiOptions::from_environment). No network traffic; an unusable endpoint fails each request.
  DingTalkChannel(std::string client_id, std::string client_secret);
  // A channel over an existing client (tests point it at a local stand-in).
  explicit DingTalkChannel(std::shared_ptr<Api> api);

  // Text only, to a staff member or (address marked as a group) to an open conversation id.
  net::awaitable<std::expected<Sent, Error>> send(const Outbound& outbound) override;
  net::awaitable<Health> health() override;
  net::awaitable<std::expected<Received, Error>> receive(std::optional<std::string> cursor) override;
  ChannelInfo describe() const override;

 private:
  std::shared_ptr<Api> api_;
};

}  // namespace comms_adapter::dingtalk
