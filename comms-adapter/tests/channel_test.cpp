#include "comms_adapter/channel.hpp"

#include <gtest/gtest.h>

namespace comms_adapter {
namespace {

constexpr Capabilities kDingTalkLike{.text = true, .media = false, .groups = true, .reactions = true, .templates = false};
constexpr Capabilities kNothing{};

Outbound outbound_to(bool is_group, Body body) {
  return Outbound{.body = std::move(body), .to = Address{.id = "someone", .display = std::nullopt, .is_group = is_group}};
}

TEST(Capabilities, PermitsChecksTheGroupFirstThenTheBodyKind) {
  const struct {
    const char* name;
    Capabilities capabilities;
    Outbound outbound;
    std::optional<std::string> refusal;
  } cases[] = {
      {"text to a person", kDingTalkLike, outbound_to(false, Text{"hi"}), std::nullopt},
      {"text to a group", kDingTalkLike, outbound_to(true, Text{"hi"}), std::nullopt},
      {"template", kDingTalkLike, outbound_to(false, Template{}), "this channel has no template support"},
      {"media", kDingTalkLike, outbound_to(false, Media{}), "this channel cannot send media"},
      {"text without text", kNothing, outbound_to(false, Text{"hi"}), "this channel cannot send text"},
      {"group and media", kNothing, outbound_to(true, Media{}), "this channel cannot address groups"},
      {"group and text", kNothing, outbound_to(true, Text{"hi"}), "this channel cannot address groups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto permitted = c.capabilities.permits(c.outbound);
    if (!c.refusal) {
      EXPECT_TRUE(permitted.has_value());
      continue;
    }
    ASSERT_FALSE(permitted.has_value());
    EXPECT_EQ(permitted.error().kind(), Error::Kind::Unsupported);
    EXPECT_EQ(permitted.error().detail(), *c.refusal);
    EXPECT_EQ(permitted.error().render(), "this channel cannot do that: " + *c.refusal);
  }
}

TEST(Error, RendersOneLineWithTheKindPrefix) {
  const struct {
    Error error;
    const char* rendering;
  } cases[] = {
      {Error::transport("boom"), "transport: boom"},
      {Error::auth("credentials refused"), "auth: credentials refused"},
      {Error::unsupported("no media"), "this channel cannot do that: no media"},
      {Error::rejected("unknown staff"), "rejected by the platform: unknown staff"},
      {Error::other("param.invalid: bad"), "param.invalid: bad"},
      {Error::other(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rendering);
    EXPECT_EQ(c.error.render(), c.rendering);
  }
}

TEST(Sent, AnEmptyIdIsStillASuccess) {
  const std::expected<Sent, Error> result = Sent{};
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->id, "");
}

}  // namespace
}  // namespace comms_adapter
