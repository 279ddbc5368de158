// The robot's sends and the send-only health probe against the local DingTalk stand-in: the exact
// requests DingTalk receives, and what each kind of answer becomes.

#include "comms_adapter/dingtalk/stream.hpp"

#include "api_harness.hpp"
#include "sandbox_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace comms_adapter::dingtalk {
namespace {

using dingtalk_sandbox::testing::SandboxProcess;
using testing::options_for;
using testing::run;

using testing::TOKEN;
using testing::USER_SEND;
using testing::GROUP_SEND;

Outbound text_to(std::string id, bool is_group, std::string text) {
  return Outbound{Text{std::move(text)}, Address{std::move(id), std::nullopt, is_group}};
}

class RobotAgainstSandbox : public ::testing::Test {
 protected:
  DingTalkChannel channel(std::string secret = "sandbox-client-secret") const {
    return DingTalkChannel(
        std::make_shared<Api>("sandbox-client-id", std::move(secret), options_for(sandbox_.base_url())));
  }

  Json recorded(const std::string& path) const {
    return Json::parse(sandbox_.get_control("requests?path=" + path).body).at("requests");
  }

  SandboxProcess sandbox_;
};

TEST_F(RobotAgainstSandbox, SendsToOnePersonWithTheTokenAndTheExactBody) {
  auto robot = channel();
  auto sent = run(robot.send(text_to("staff-0001", false, "say \"hi\" \u2014 \u4f60\u597d")));
  ASSERT_TRUE(sent.has_value()) << sent.error().render();

  const Json sends = recorded(USER_SEND);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].at("body"),
            "{\"robotCode\":\"sandbox-client-id\",\"userIds\":[\"staff-0001\"],\"msgKey\":\"sampleText\","
            "\"msgParam\":\"{\\\"content\\\":\\\"say \\\\\\\"hi\\\\\\\" \u2014 \u4f60\u597d\\\"}\"}");
  EXPECT_EQ(sends[0].at("headers").at("content-type"), "application/json");
  const std::string token = Json::parse(recorded(TOKEN).at(0).at("answer").get<std::string>()).at("accessToken");
  EXPECT_EQ(sends[0].at("headers").at("x-acs-dingtalk-access-token"), token);
  EXPECT_EQ(sent->id, Json::parse(sends[0].at("answer").get<std::string>()).at("processQueryKey").get<std::string>());
}

TEST_F(RobotAgainstSandbox, SendsToAGroupByItsOpenConversationId) {
  auto robot = channel();
  auto sent = run(robot.send(text_to("cidSandboxGroup01", true, "")));
  ASSERT_TRUE(sent.has_value()) << sent.error().render();

  EXPECT_EQ(recorded(USER_SEND).size(), 0u);
  const Json sends = recorded(GROUP_SEND);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].at("body"),
            R"({"robotCode":"sandbox-client-id","openConversationId":"cidSandboxGroup01","msgKey":"sampleText",)"
            R"("msgParam":"{\"content\":\"\"}"})");
  EXPECT_EQ(sent->id, Json::parse(sends[0].at("answer").get<std::string>()).at("processQueryKey").get<std::string>());
}

TEST_F(RobotAgainstSandbox, SendsReuseOneToken) {
  auto robot = channel();
  ASSERT_TRUE(run(robot.send(text_to("staff-0001", false, "one"))).has_value());
  ASSERT_TRUE(run(robot.send(text_to("cidSandboxGroup01", true, "two"))).has_value());
  EXPECT_EQ(recorded(TOKEN).size(), 1u);
}

TEST_F(RobotAgainstSandbox, UnknownAndFlowControlledRecipientsFail) {
  ASSERT_EQ(sandbox_.post_control("staff", R"({"known":["staff-0001"],"flowControlled":["staff-0001"]})").status, 200);
  auto robot = channel();
  EXPECT_EQ(run(robot.send(text_to("nobody\"1", false, "hi"))),
            std::unexpected(Error::rejected(
                "dingtalk does not know user id \"nobody\\\"1\" \u2014 send needs the senderStaffId `recent` shows, "
                "and the person must be in the robot's own organisation")));
  EXPECT_EQ(run(robot.send(text_to("staff-0001", false, "hi"))),
            std::unexpected(Error::transport("dingtalk flow-controlled the send to \"staff-0001\" \u2014 too many "
                                             "robot messages to this person; retry later")));
}

TEST_F(RobotAgainstSandbox, AcceptedAnswersAreReadByTheirLists) {
  const std::string unknown =
      "dingtalk does not know user id \"staff-0001\" \u2014 send needs the senderStaffId `recent` shows, and the "
      "person must be in the robot's own organisation";
  const struct {
    bool group;
    std::string answer;
    std::expected<Sent, Error> expected;
  } cases[] = {
      {false, R"({"invalidStaffIdList":["a"],"flowControlledStaffIdList":["a"],"processQueryKey":"k"})",
       std::unexpected(Error::rejected(unknown))},
      {false, R"({"invalidStaffIdList":[],"flowControlledStaffIdList":[]})", Sent{""}},
      {false, R"({"invalidStaffIdList":"a","processQueryKey":7})", Sent{""}},
      {false, R"({"processQueryKey":"k"})", Sent{"k"}},
      {true, R"({"invalidStaffIdList":["a"],"flowControlledStaffIdList":["a"],"processQueryKey":"k"})", Sent{"k"}},
      {true, R"({})", Sent{""}},
  };
  auto robot = channel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const Json control{{"path", c.group ? GROUP_SEND : USER_SEND}, {"status", 200}, {"body", c.answer}};
    ASSERT_EQ(sandbox_.post_control("script", control.dump()).status, 200);
    EXPECT_EQ(run(robot.send(text_to(c.group ? "cidSandboxGroup01" : "staff-0001", c.group, "hi"))), c.expected);
  }
}

TEST_F(RobotAgainstSandbox, HealthOfASendOnlyChannelIsOneTokenProbe) {
  auto robot = channel();
  EXPECT_EQ(run(robot.health()), Health(Healthy{}));
  EXPECT_EQ(recorded(TOKEN).size(), 1u);
  EXPECT_EQ(run(robot.health()), Health(Healthy{}));
  EXPECT_EQ(recorded(TOKEN).size(), 1u);
}

TEST_F(RobotAgainstSandbox, HealthSaysWhyTheChannelIsDown) {
  EXPECT_EQ(run(channel("not-the-secret").health()),
            Health(Down{"credentials refused: credentials refused (invalidClientIdOrSecret): "
                        "无效的clientId或者clientSecret"}));
  ASSERT_EQ(sandbox_.post_control("script", R"({"path":"/v1.0/oauth2/accessToken","status":503,"body":"{}"})").status,
            200);
  EXPECT_EQ(run(channel().health()), Health(Down{"transport: dingtalk server error 503 (no code): no message"}));
}

// The environment is the channel's only configuration; setenv is safe here because no thread of
// this test process is running yet.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

TEST_F(RobotAgainstSandbox, ChannelTakesItsEndpointFromTheEnvironment) {
  {
    ScopedEnv base("CORVEL_DINGTALK_API_BASE", sandbox_.base_url());
    DingTalkChannel robot("sandbox-client-id", "sandbox-client-secret");
    EXPECT_EQ(run(robot.health()), Health(Healthy{}));
  }
  ScopedEnv base("CORVEL_DINGTALK_API_BASE", "http://api.dingtalk.com");
  DingTalkChannel robot("sandbox-client-id", "sandbox-client-secret");
  EXPECT_EQ(run(robot.health()),
            Health(Down{"transport: /v1.0/oauth2/accessToken: CORVEL_DINGTALK_API_BASE uses plain http to a host "
                        "that is not loopback \u2014 https is required"}));
  EXPECT_EQ(recorded(TOKEN).size(), 1u);
}

}  // namespace
}  // namespace comms_adapter::dingtalk
