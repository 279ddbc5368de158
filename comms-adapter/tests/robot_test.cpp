// DingTalkChannel's local behaviour: what it says about itself and what it refuses before any
// traffic. Its Api points nowhere usable, so an attempt to reach the network would show as a
// different error.

#include "comms_adapter/dingtalk/stream.hpp"

#include "api_harness.hpp"

#include <gtest/gtest.h>

namespace comms_adapter::dingtalk {
namespace {

using testing::run;

// The base is an expected that holds an error instead of an address, so a request fails as soon as
// it needs the base, and the text "no traffic expected" comes back in that failure. A test that
// sees this text knows the channel got as far as trying to send.
DingTalkChannel offline_channel() {
  ApiOptions options;
  options.base = std::unexpected("no traffic expected");
  return DingTalkChannel(std::make_shared<Api>("robot-id", "robot-secret", std::move(options)));
}

TEST(DingTalkChannel, DescribesASendOnlyChannel) {
  const ChannelInfo expected{
      .account = "robot-id",
      .platform = Platform{Platform::Other{"dingtalk"}},
      .details = {{"listening", "no (send-only)"}, {"transport", "stream-mode"}},
      .capabilities = Capabilities{.text = true, .media = false, .groups = true, .reactions = true, .templates = false},
  };
  EXPECT_EQ(offline_channel().describe(), expected);
}

TEST(DingTalkChannel, RefusesWhatItCannotSendBeforeAnyTraffic) {
  // The rows expect the channel's own refusal, not the transport error that offline_channel()
  // would give. The last row sets the group flag: the channel does support groups, and media must
  // still be refused there.
  const struct {
    std::string name;
    Outbound outbound;
    std::string detail;
  } cases[] = {
      {"template", {Template{"t", "en", {}}, {"0420", std::nullopt, false}}, "this channel has no template support"},
      {"media",
       {Media{std::nullopt, "u", "image/png"}, {"0420", std::nullopt, false}},
       "this channel cannot send media"},
      {"media to a group",
       {Media{std::nullopt, "u", "image/png"}, {"cidX", std::nullopt, true}},
       "this channel cannot send media"},
  };
  auto channel = offline_channel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(channel.send(c.outbound)), std::unexpected(Error::unsupported(c.detail)));
  }
}

TEST(DingTalkChannel, ReceivesNothingWhenSendOnly) {
  auto channel = offline_channel();
  auto received = run(channel.receive(std::nullopt));
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(received->messages.empty());
  EXPECT_EQ(received->cursor, std::nullopt);
}

TEST(DingTalkChannel, UnusableEndpointFailsEachRequestWithItsReason) {
  auto channel = offline_channel();
  // Sending needs an access token first, so the path in the error is that of the token request.
  EXPECT_EQ(run(channel.send(Outbound{Text{"hi"}, {"0420", std::nullopt, false}})),
            std::unexpected(Error::transport("/v1.0/oauth2/accessToken: no traffic expected")));
  // This channel was not connected, so health() tries the token request too and reports its
  // rendered error, which adds the "transport: " prefix.
  EXPECT_EQ(run(channel.health()), Health(Down{"transport: /v1.0/oauth2/accessToken: no traffic expected"}));
}

}  // namespace
}  // namespace comms_adapter::dingtalk
