// The OpenAPI client's pure rules: error classification, the message parameter, failure scrubbing
// and the token lifetime.

#include "comms_adapter/dingtalk/api.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace comms_adapter::dingtalk {
namespace {

TEST(Classify, MapsStatusAndCodeToKindAndText) {
  const std::string permission_hint =
      " \u2014 the app is missing a permission (enable the robot and grant the enterprise-robot send scopes on "
      "open-dev.dingtalk.com), or this robot cannot reach that target";
  const struct {
    std::uint16_t status;
    std::string code;
    Error expected;
  } cases[] = {
      {401, "x", Error::auth("credentials refused (x): y")},
      {400, "invalidClientIdOrSecret", Error::auth("credentials refused (invalidClientIdOrSecret): y")},
      {400, "InvalidAuthentication", Error::auth("credentials refused (InvalidAuthentication): y")},
      {400, "invalidParameter", Error::other("dingtalk refused (400 invalidParameter): y")},
      {403, "x", Error::rejected("x: y" + permission_hint)},
      {429, "x", Error::transport("rate limited (x): y")},
      {404, "x", Error::other("dingtalk refused (404 x): y")},
      {302, "x", Error::other("dingtalk refused (302 x): y")},
      {499, "x", Error::other("dingtalk refused (499 x): y")},
      {500, "x", Error::transport("dingtalk server error 500 (x): y")},
      {503, "no code", Error::transport("dingtalk server error 503 (no code): y")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
    EXPECT_EQ(classify(c.status, c.code, "y"), c.expected);
  }
}

TEST(ReadAnswer, GivesTheDocumentOfA2xxAndAOneLineRefusalOtherwise) {
  const struct {
    std::uint16_t status;
    std::string body;
    std::string expected;  // the refusal's rendering; empty for a document
    bool credentials_refused;
  } cases[] = {
      {200, R"({"accessToken":"t"})", "", false},
      {299, "{}", "", false},
      {400, R"({"code":"invalidClientIdOrSecret","message":"m"})",
       "auth: credentials refused (invalidClientIdOrSecret): m", true},
      {401, "{}", "auth: credentials refused (no code): no message", true},
      {400, R"({"code":5,"message":["m"]})", "dingtalk refused (400 no code): no message", false},
      // Outside text must not start a line of its own in an error.
      {503, R"({"code":"a\r\nb","message":"down\nfor maintenance"})",
       "transport: dingtalk server error 503 (a  b): down for maintenance", false},
      {200, "<html>", "transport: /p answer: DingTalk answered with HTML (status 200), not JSON", false},
      {502, " \n<!DOCTYPE html>", "transport: /p answer: DingTalk answered with HTML (status 502), not JSON", false},
      {502, "Bad\nGateway", "transport: /p answer: DingTalk answered with something else than JSON (status 502): ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto answer = read_answer("/p", c.status, c.body);
    if (c.expected.empty()) {
      EXPECT_TRUE(answer.has_value());
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    const std::string rendered = answer.error().error.render();
    EXPECT_TRUE(rendered.starts_with(c.expected)) << rendered;
    EXPECT_EQ(rendered.find_first_of("\r\n"), std::string::npos) << rendered;
    EXPECT_EQ(answer.error().credentials_refused, c.credentials_refused);
  }
}

TEST(ReadAnswer, ReadsTokenGrantsAndSendOutcomes) {
  EXPECT_EQ(read_token_grant(Json::parse(R"({"accessToken":"t","expireIn":60})"))->lifetime, 60);
  EXPECT_EQ(read_token_grant(Json::parse(R"({"accessToken":"t","expireIn":"soon"})"))->lifetime, 7200);
  EXPECT_EQ(read_token_grant(Json::parse(R"({"accessToken":1})")).error(),
            Error::transport("token answer had no accessToken"));

  EXPECT_EQ(read_user_send(Json::parse(R"({"processQueryKey":"k"})"), "0420")->id, "k");
  EXPECT_EQ(read_user_send(Json::parse(R"({"invalidStaffIdList":["x"]})"), "a\nb").error().kind(),
            Error::Kind::Rejected);
  EXPECT_EQ(read_user_send(Json::parse(R"({"flowControlledStaffIdList":["x"]})"), "0420").error().kind(),
            Error::Kind::Transport);
  EXPECT_EQ(read_group_send(Json::parse(R"({"processQueryKey":5})")).id, "");
}

TEST(TextParam, IsCompactJsonOfContent) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"hello", R"({"content":"hello"})"},
      {"", R"({"content":""})"},
      {"say \"hi\"\\\n", R"({"content":"say \"hi\"\\\n"})"},
      {"\u4f60\u597d \u2014", "{\"content\":\"\u4f60\u597d \u2014\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_param(c.text), c.expected);
  }
}

TEST(Scrub, KeepsTheFailureOnOneLine) {
  EXPECT_EQ(scrub(HttpFailure{"connecting: Connection refused"}), "connecting: Connection refused");
  EXPECT_EQ(scrub(HttpFailure{"TLS handshake: bad\r\ncertificate\n"}), "TLS handshake: bad  certificate ");
}

TEST(TokenExpiry, RenewsFiveMinutesEarlyButKeepsAMinute) {
  const struct {
    std::int64_t expire_in;
    std::int64_t expected;
  } cases[] = {
      {7200, 1000 + 6900},
      {361, 1000 + 61},
      {360, 1000 + 60},
      {200, 1000 + 60},
      {0, 1000 + 60},
      {-5, 1000 + 60},
      {std::numeric_limits<std::int64_t>::min(), 1000 + 60},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expire_in);
    EXPECT_EQ(token_expiry(1000, c.expire_in), c.expected);
  }
}

TEST(TokenCache, GivesOutATokenOnlyBeforeItGoesStale) {
  TokenCache cache;
  EXPECT_EQ(cache.usable(0), std::nullopt);
  cache.store("t1", 1000, 7200);
  EXPECT_EQ(cache.expires_at, 7900);
  EXPECT_EQ(cache.usable(7899), "t1");
  EXPECT_EQ(cache.usable(7900), std::nullopt);
  cache.clear();
  EXPECT_EQ(cache.token, std::nullopt);
  EXPECT_EQ(cache.expires_at, 0);
  EXPECT_EQ(cache.usable(1000), std::nullopt);
}

}  // namespace
}  // namespace comms_adapter::dingtalk
