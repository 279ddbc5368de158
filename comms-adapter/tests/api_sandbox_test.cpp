// The OpenAPI client against the local DingTalk stand-in, over real sockets: the token cache, the
// classification of refusals, unreadable answers and failed connections.

#include "comms_adapter/dingtalk/api.hpp"

#include "api_harness.hpp"
#include "sandbox_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace comms_adapter::dingtalk {
namespace {

using dingtalk_sandbox::testing::SandboxProcess;
using testing::options_for;
using testing::run;

using testing::TOKEN;
using testing::USER_SEND;

class ApiAgainstSandbox : public ::testing::Test {
 protected:
  std::shared_ptr<Api> make_api(std::string secret = "sandbox-client-secret") {
    ApiOptions options = options_for(sandbox_.base_url());
    options.clock = [this] { return now_; };
    return std::make_shared<Api>("sandbox-client-id", std::move(secret), std::move(options));
  }

  // The next answer the sandbox gives on `path`, exactly this status and body text.
  void script(const std::string& path, int status, const std::string& body, std::uint64_t delay_ms = 0) {
    const Json control{{"path", path}, {"status", status}, {"body", body}, {"delayMs", delay_ms}};
    ASSERT_EQ(sandbox_.post_control("script", control.dump()).status, 200);
  }

  Json recorded(const std::string& path) const {
    return Json::parse(sandbox_.get_control("requests?path=" + path).body).at("requests");
  }

  void reset() { ASSERT_EQ(sandbox_.post_control("reset").status, 200); }

  SandboxProcess sandbox_;
  std::int64_t now_ = 1000;
};

TEST_F(ApiAgainstSandbox, TokenRequestCarriesTheCredentialsAndNoTokenHeader) {
  auto api = make_api();
  auto token = run(api->access_token());
  ASSERT_TRUE(token.has_value()) << token.error().render();
  const Json requests = recorded(TOKEN);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("body"), R"({"appKey":"sandbox-client-id","appSecret":"sandbox-client-secret"})");
  EXPECT_EQ(requests[0].at("headers").at("content-type"), "application/json");
  EXPECT_FALSE(requests[0].at("headers").contains("x-acs-dingtalk-access-token"));
  EXPECT_EQ(Json::parse(requests[0].at("answer").get<std::string>()).at("accessToken"), *token);
}

TEST_F(ApiAgainstSandbox, TokenIsReusedUntilFiveMinutesBeforeItExpiresButAtLeastAMinute) {
  const struct {
    std::string answer;
    std::int64_t usable_for;
  } cases[] = {
      {R"({"accessToken":"tok","expireIn":7200})", 6900},
      {R"({"accessToken":"tok","expireIn":200})", 60},
      {R"({"accessToken":"tok","expireIn":-5})", 60},
      {R"({"accessToken":"tok"})", 6900},
      {R"({"accessToken":"tok","expireIn":400.5})", 6900},
      {R"({"accessToken":"tok","expireIn":1e3})", 6900},
      {R"({"accessToken":"tok","expireIn":"400"})", 6900},
      {R"({"accessToken":"tok","expireIn":18446744073709551615})", 6900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    reset();
    now_ = 1000;
    auto api = make_api();
    script(TOKEN, 200, c.answer);
    EXPECT_EQ(run(api->access_token()), "tok");
    now_ = 1000 + c.usable_for - 1;
    EXPECT_EQ(run(api->access_token()), "tok");
    EXPECT_EQ(recorded(TOKEN).size(), 1u);
    now_ = 1000 + c.usable_for;
    auto fresh = run(api->access_token());
    ASSERT_TRUE(fresh.has_value()) << fresh.error().render();
    EXPECT_NE(*fresh, "tok");
    EXPECT_EQ(recorded(TOKEN).size(), 2u);
  }
}

TEST_F(ApiAgainstSandbox, ConcurrentCallersOnAnEmptyCacheShareOneTokenRequest) {
  auto api = make_api();
  net::io_context io;
  std::vector<std::expected<std::string, Error>> tokens;
  for (int i = 0; i < 3; ++i) {
    net::co_spawn(io, api->access_token(), [&tokens](std::exception_ptr, std::expected<std::string, Error> token) {
      tokens.push_back(std::move(token));
    });
  }
  io.run();
  ASSERT_EQ(tokens.size(), 3u);
  ASSERT_TRUE(tokens[0].has_value()) << tokens[0].error().render();
  EXPECT_EQ(tokens[1], tokens[0]);
  EXPECT_EQ(tokens[2], tokens[0]);
  EXPECT_EQ(recorded(TOKEN).size(), 1u);
}

// A cached token refused before its time gets one fresh token and one more try; a fresh token
// refused too is the answer, and leaves the cache empty.
TEST_F(ApiAgainstSandbox, ARefusedCachedTokenIsReplacedOnceAndTheCallMadeAgain) {
  const struct {
    int status;
    std::string answer;
    Error expected;
  } cases[] = {
      {401, R"({"code":"x","message":"y"})", Error::auth("credentials refused (x): y")},
      {400, R"({"code":"InvalidAuthentication","message":"y"})",
       Error::auth("credentials refused (InvalidAuthentication): y")},
  };
  for (const auto& c : cases) {
    for (int refusals : {1, 2}) {
      SCOPED_TRACE(std::to_string(c.status) + ", refused " + std::to_string(refusals) + " times");
      reset();
      auto api = make_api();
      ASSERT_TRUE(run(api->access_token()).has_value());
      for (int n = 0; n < refusals; ++n) script(USER_SEND, c.status, c.answer);
      const auto sent = run(api->send_text_to_user("staff-0001", "hi"));
      if (refusals == 1) {
        EXPECT_TRUE(sent.has_value());
      } else {
        EXPECT_EQ(sent, std::unexpected(c.expected));
      }
      EXPECT_EQ(recorded(USER_SEND).size(), 2u);
      EXPECT_EQ(recorded(TOKEN).size(), 2u);
      ASSERT_TRUE(run(api->access_token()).has_value());
      EXPECT_EQ(recorded(TOKEN).size(), refusals == 1 ? 2u : 3u);
    }
  }
}

TEST_F(ApiAgainstSandbox, ARevokedTokenIsReplacedWithoutFailingTheCall) {
  auto api = make_api();
  ASSERT_TRUE(run(api->send_text_to_user("staff-0001", "one")).has_value());
  ASSERT_EQ(sandbox_.post_control("tokens/revoke").status, 200);
  EXPECT_TRUE(run(api->send_text_to_user("staff-0001", "two")).has_value());
  EXPECT_TRUE(run(api->send_text_to_user("staff-0001", "three")).has_value());
  EXPECT_EQ(recorded(TOKEN).size(), 2u);
  EXPECT_EQ(recorded(USER_SEND).size(), 4u);
}

TEST_F(ApiAgainstSandbox, RefusedCredentialsAreAnAuthFailure) {
  EXPECT_EQ(
      run(make_api("not-the-secret")->access_token()),
      std::unexpected(Error::auth("credentials refused (invalidClientIdOrSecret): 无效的clientId或者clientSecret")));
  script(TOKEN, 401, R"({"code":"x","message":"y"})");
  auto api = make_api();
  EXPECT_EQ(run(api->access_token()), std::unexpected(Error::auth("credentials refused (x): y")));
  // The refusal neither left the cache locked nor kept a token.
  EXPECT_TRUE(run(api->access_token()).has_value());
  EXPECT_EQ(recorded(TOKEN).size(), 3u);
}

TEST_F(ApiAgainstSandbox, RefusalsAreClassifiedByStatusWithDingTalksCodeAndMessage) {
  const std::string permission_hint =
      " \u2014 the app is missing a permission (enable the robot and grant the enterprise-robot send scopes on "
      "open-dev.dingtalk.com), or this robot cannot reach that target";
  const struct {
    int status;
    std::string answer;
    Error expected;
  } cases[] = {
      {401, R"({"code":"x","message":"y"})", Error::auth("credentials refused (x): y")},
      {400, R"({"code":"invalidClientIdOrSecret","message":"y"})",
       Error::auth("credentials refused (invalidClientIdOrSecret): y")},
      {403, R"({"code":"x","message":"y"})", Error::rejected("x: y" + permission_hint)},
      {429, R"({"code":"x","message":"y"})", Error::transport("rate limited (x): y")},
      {404, R"({"code":"x","message":"y"})", Error::other("dingtalk refused (404 x): y")},
      {400, R"({"requestid":"r","code":"x","message":"y"})", Error::other("dingtalk refused (400 x): y")},
      {302, R"({"code":"x","message":"y"})", Error::other("dingtalk refused (302 x): y")},
      {500, R"({"code":"x","message":"y"})", Error::transport("dingtalk server error 500 (x): y")},
      {503, R"({"code":"x","message":"y"})", Error::transport("dingtalk server error 503 (x): y")},
      {404, R"(["x","y"])", Error::other("dingtalk refused (404 no code): no message")},
      {404, R"({})", Error::other("dingtalk refused (404 no code): no message")},
      {429, R"({"code":5,"message":null})", Error::transport("rate limited (no code): no message")},
  };
  auto api = make_api();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.answer);
    script(TOKEN, c.status, c.answer);
    EXPECT_EQ(run(api->access_token()), std::unexpected(c.expected));
  }
}

TEST_F(ApiAgainstSandbox, AnswerThatIsNotJsonIsATransportFailureWhateverTheStatus) {
  const struct {
    int status;
    std::string answer;
  } cases[] = {
      {500, "<html>Internal Server Error</html>"},
      {200, ""},
      {404, "not found"},
      {401, "denied"},
      {200, R"({"accessToken":"t"} trailing)"},
      {200, R"({"accessToken":"t","accessToken":"u"})"},
  };
  auto api = make_api();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.answer);
    script(TOKEN, c.status, c.answer);
    const std::string status = " (status " + std::to_string(c.status) + ")";
    const std::string said = c.answer.starts_with("<") ? "DingTalk answered with HTML" + status + ", not JSON"
                             : c.answer.empty()       ? "DingTalk answered with an empty body" + status + ", not JSON"
                                                      : "DingTalk answered with something else than JSON" + status +
                                                      ": " + json_record::parse(c.answer).error();
    EXPECT_EQ(run(api->access_token()), std::unexpected(Error::transport(TOKEN + " answer: " + said)));
  }
}

TEST_F(ApiAgainstSandbox, TokenAnswerWithoutAStringAccessTokenFails) {
  auto api = make_api();
  for (const std::string answer : {R"({})", R"({"accessToken":5})", R"({"accessToken":null})", R"(["tok"])"}) {
    SCOPED_TRACE(answer);
    script(TOKEN, 200, answer);
    EXPECT_EQ(run(api->access_token()), std::unexpected(Error::transport("token answer had no accessToken")));
  }
  EXPECT_TRUE(run(api->access_token()).has_value());
}

TEST_F(ApiAgainstSandbox, FailedExchangesNameThePathAndTheStepButNoUrl) {
  ApiOptions options = options_for(sandbox_.base_url());
  options.step_timeout = std::chrono::seconds(1);
  Api api("sandbox-client-id", "sandbox-client-secret", std::move(options));

  script(TOKEN, 200, R"({"accessToken":"late"})", 3000);
  EXPECT_EQ(run(api.access_token()),
            std::unexpected(Error::transport(TOKEN + ": reading the answer: timed out after 1 s")));

  ASSERT_EQ(sandbox_.post_control("script", R"({"path":"/v1.0/oauth2/accessToken","drop":true})").status, 200);
  EXPECT_EQ(run(api.access_token()), std::unexpected(Error::transport(TOKEN + ": reading the answer: end of stream")));

  sandbox_.stop();
  EXPECT_EQ(run(api.access_token()), std::unexpected(Error::transport(TOKEN + ": connecting: Connection refused")));
}

TEST_F(ApiAgainstSandbox, RegistersWithTheGatewayWithoutAToken) {
  auto api = make_api();
  auto registration = run(api->register_gateway());
  ASSERT_TRUE(registration.has_value()) << registration.error().render();
  const Json requests = recorded(std::string(GATEWAY_PATH));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("body"),
            R"({"clientId":"sandbox-client-id","clientSecret":"sandbox-client-secret","subscriptions":)"
            R"([{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"},{"type":"CALLBACK","topic":"/v1.0/card/instances/callback"}],"ua":"corvel-dingtalk/0.1.0"})");
  EXPECT_FALSE(requests[0].at("headers").contains("x-acs-dingtalk-access-token"));
  const Json answer = Json::parse(requests[0].at("answer").get<std::string>());
  EXPECT_EQ(registration->endpoint, answer.at("endpoint").get<std::string>());
  EXPECT_EQ(registration->ticket, answer.at("ticket").get<std::string>());
  EXPECT_EQ(recorded(TOKEN).size(), 0u);
}

TEST_F(ApiAgainstSandbox, RefusedRegistrationEmptiesTheTokenCache) {
  auto api = make_api("not-the-secret");
  script(TOKEN, 200, R"({"accessToken":"tok"})");
  ASSERT_TRUE(run(api->access_token()).has_value());
  EXPECT_EQ(run(api->register_gateway()), std::unexpected(Error::auth("credentials refused (authFailed): 鉴权失败")));
  script(TOKEN, 200, R"({"accessToken":"tok"})");
  EXPECT_EQ(run(api->access_token()), "tok");
  EXPECT_EQ(recorded(TOKEN).size(), 2u);
}

TEST_F(ApiAgainstSandbox, RegistrationAnswerWithoutEndpointFails) {
  script(std::string(GATEWAY_PATH), 200, "{}");
  EXPECT_EQ(run(make_api()->register_gateway()),
            std::unexpected(Error::transport("gateway answer: " + wire::GatewayResponse::parse("{}").error())));
}

TEST_F(ApiAgainstSandbox, PlainHttpToAHostThatIsNotLoopbackSendsNothing) {
  // 2130706433 is 127.0.0.1 written as one number: resolving it would reach the sandbox.
  const std::string base = "http://2130706433:" + std::to_string(sandbox_.port());
  Api api("sandbox-client-id", "sandbox-client-secret", options_for(base));
  EXPECT_EQ(run(api.access_token()),
            std::unexpected(Error::transport(TOKEN + ": CORVEL_DINGTALK_API_BASE uses plain http to a host that is not "
                                                     "loopback \u2014 https is required")));
  EXPECT_EQ(recorded(TOKEN).size(), 0u);
}

}  // namespace
}  // namespace comms_adapter::dingtalk
