// The sandbox's AI cards, black-box over real sockets: it refuses what DingTalk refuses and shows
// each card's variables and text through the control interface.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox_process.hpp"

namespace {

using dingtalk_sandbox::testing::HttpReply;
using dingtalk_sandbox::testing::SandboxProcess;
using Json = nlohmann::json;

constexpr const char* DELIVER = "/v1.0/card/instances/createAndDeliver";
constexpr const char* INSTANCES = "/v1.0/card/instances";
constexpr const char* STREAMING = "/v1.0/card/streaming";

class SandboxCards : public ::testing::Test {
 protected:
  HttpReply call(const std::string& method, const std::string& path, const Json& body) const {
    return sandbox_.request(method, path, body.dump(),
                            {{"Content-Type", "application/json"}, {"x-acs-dingtalk-access-token", token_}});
  }
  static Json delivery(const std::string& id, const std::string& space = "dtv1.card//IM_ROBOT.staff-0001") {
    const bool group = space.find("IM_GROUP") != std::string::npos;
    Json body{{"cardTemplateId", "sandbox.ai-card.schema"},
              {"outTrackId", id},
              {"callbackType", "STREAM"},
              {"cardData", {{"cardParamMap", {{"msgContent", ""}, {"flowStatus", "1"}}}}},
              {"openSpaceId", space},
              {"userIdType", 1}};
    if (group) {
      body["imGroupOpenSpaceModel"] = Json::object();
      body["imGroupOpenDeliverModel"] = {{"robotCode", "sandbox-client-id"}};
    } else {
      body["imRobotOpenSpaceModel"] = Json::object();
      body["imRobotOpenDeliverModel"] = {{"robotCode", "sandbox-client-id"}, {"spaceType", "IM_ROBOT"}};
    }
    return body;
  }
  static Json chunk(const std::string& id, const std::string& guid, const std::string& content, bool finalize) {
    return {{"outTrackId", id}, {"guid", guid},           {"key", "msgContent"},
            {"content", content}, {"isFull", true}, {"isFinalize", finalize}};
  }
  Json cards() const { return Json::parse(sandbox_.get_control("cards").body)["cards"]; }

  SandboxProcess sandbox_;
  std::string token_ = Json::parse(sandbox_
                                       .request("POST", "/v1.0/oauth2/accessToken",
                                                R"({"appKey":"sandbox-client-id","appSecret":"sandbox-client-secret"})",
                                                {{"Content-Type", "application/json"}})
                                       .body)["accessToken"];
};

TEST_F(SandboxCards, DeliversStreamsAndShowsACard) {
  ASSERT_EQ(call("POST", DELIVER, delivery("c1")).status, 200);
  ASSERT_EQ(call("PUT", STREAMING, chunk("c1", "g1", "Hel", false)).status, 200);
  Json append = chunk("c1", "g2", "lo", false);
  append["isFull"] = false;
  ASSERT_EQ(call("PUT", STREAMING, append).status, 200);
  ASSERT_EQ(call("PUT", INSTANCES,
                 Json{{"outTrackId", "c1"},
                      {"cardData", {{"cardParamMap", {{"flowStatus", "3"}}}}},
                      {"cardUpdateOptions", {{"updateCardDataByKey", true}}}})
                .status,
            200);
  ASSERT_EQ(call("PUT", STREAMING, chunk("c1", "g3", "Hello!", true)).status, 200);
  const Json card = cards().at(0);
  EXPECT_EQ(card["to"], "staff-0001");
  EXPECT_EQ(card["content"]["msgContent"], "Hello!");
  EXPECT_EQ(card["variables"], (Json{{"msgContent", ""}, {"flowStatus", "3"}}));
  EXPECT_EQ(card["finalized"], true);
  EXPECT_EQ(card["streamCalls"], 3);
}

TEST_F(SandboxCards, RefusesWhatDingTalkRefuses) {
  ASSERT_EQ(call("POST", DELIVER, delivery("taken")).status, 200);
  Json no_callback = delivery("quiet");
  no_callback.erase("callbackType");
  ASSERT_EQ(call("POST", DELIVER, no_callback).status, 200);
  ASSERT_EQ(call("PUT", STREAMING, chunk("taken", "used", "x", false)).status, 200);
  ASSERT_EQ(call("POST", DELIVER, delivery("done")).status, 200);
  ASSERT_EQ(call("PUT", STREAMING, chunk("done", "last", "x", true)).status, 200);
  Json unknown_template = delivery("t");
  unknown_template["cardTemplateId"] = "nobody.knows";
  Json wrong_type = delivery("w");
  wrong_type["imRobotOpenDeliverModel"]["spaceType"] = "IM_GROUP";
  const struct {
    const char* name;
    std::string method, path;
    Json body;
    std::string code;
  } cases[] = {
      {"an unknown template", "POST", DELIVER, unknown_template, "param.cardTemplateNotExist"},
      {"a reused outTrackId", "POST", DELIVER, delivery("taken"), "param.outTrackIdDuplicate"},
      {"an open space id of the wrong form", "POST", DELIVER, delivery("s", "dtv1.card//IM_CHAT.x"),
       "param.openSpaceIdInvalid"},
      {"a group the robot is not in", "POST", DELIVER, delivery("g", "dtv1.card//IM_GROUP.cidElsewhere"),
       "resource.not.found"},
      {"a one-to-one space type", "POST", DELIVER, wrong_type, "param.spaceTypeInvalid"},
      {"an unknown outTrackId", "PUT", STREAMING, chunk("nobody", "g9", "x", false), "param.cardNotExist"},
      {"a reused guid", "PUT", STREAMING, chunk("taken", "used", "x", false), "param.guidDuplicate"},
      {"no STREAM callbackType", "PUT", STREAMING, chunk("quiet", "g8", "x", false), "param.callbackTypeInvalid"},
      {"streaming after finalise", "PUT", STREAMING, chunk("done", "g7", "x", false), "card.streamingFinished"},
      {"a variable update of an unknown card", "PUT", INSTANCES,
       Json{{"outTrackId", "nobody"}, {"cardData", {{"cardParamMap", Json::object()}}}}, "param.cardNotExist"},
      {"streaming by POST", "POST", STREAMING, chunk("taken", "g6", "x", false), "InvalidAction.NotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = call(c.method, c.path, c.body);
    EXPECT_GE(reply.status, 400u);
    EXPECT_EQ(Json::parse(reply.body)["code"], c.code) << reply.body;
  }
  // Refusals change nothing.
  EXPECT_EQ(cards().size(), 3u);
  EXPECT_EQ(cards().at(0)["content"]["msgContent"], "x");
}

}  // namespace
