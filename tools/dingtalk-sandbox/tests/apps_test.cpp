// Several apps in one sandbox, black-box over real sockets: each app is its own robot (its
// credentials, tokens, robotCode, Stream connections, pushes and session webhooks), every group
// holds every robot, and external members of another organisation write in the groups.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox_process.hpp"
#include "stream_client.hpp"

namespace {

using namespace dingtalk_sandbox::stream_client;
using dingtalk_sandbox::testing::HttpReply;
using dingtalk_sandbox::testing::SandboxOptions;

constexpr const char* DEFAULT_ID = "sandbox-client-id";
constexpr const char* OPS_ID = "ops-id";
constexpr const char* FAR_ID = "far-id";  // an app of the other organisation
constexpr const char* HOME_CORP = "dingsandboxcorp";
constexpr const char* EXTERNAL_CORP = "dingsandboxexternalcorp";
const AppCredentials DEFAULT_APP{};
const AppCredentials OPS_APP{OPS_ID, "ops-secret"};
const AppCredentials FAR_APP{FAR_ID, "far-secret"};

SandboxOptions two_robots_and_a_far_one() {
  SandboxOptions options;
  // staff-0001 is a staff id of both organisations: two people.
  options.extra_args = {"--app", "ops-id:ops-secret:dingsandboxcorp", "--app=far-id:far-secret:dingsandboxexternalcorp",
                        "--external-staff-ids", "staff-0001,ext-0009"};
  return options;
}

class SandboxApps : public ::testing::Test {
 protected:
  HttpReply post(const std::string& path, const Json& body, const std::string& token = "") const {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("x-acs-dingtalk-access-token", token);
    return sandbox_.request("POST", path, body.dump(), headers);
  }
  std::string token_of(const AppCredentials& app) const {
    auto reply = post("/v1.0/oauth2/accessToken", {{"appKey", app.client_id}, {"appSecret", app.client_secret}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json_of(reply.body).value("accessToken", "");
  }
  Json control(const std::string& op, const Json& body = Json::object()) const {
    auto reply = sandbox_.post_control(op, body.dump());
    EXPECT_EQ(reply.status, 200) << op << ": " << reply.body;
    return json_of(reply.body);
  }
  Json read_control(const std::string& op) const { return json_of(sandbox_.get_control(op).body); }
  // Opens a stream connection of `app` and waits until the sandbox counts `open` connections.
  std::unique_ptr<PlainClient> connect(const AppCredentials& app, unsigned open) {
    auto client = std::make_unique<PlainClient>(io_);
    EXPECT_EQ(client->handshake(io_, sandbox_.port(), "/stream?ticket=" + register_ticket(sandbox_, ROBOT_TOPIC, app)), 101u);
    EXPECT_TRUE(sandbox_.wait_for_connections(open));
    return client;
  }

  SandboxProcess sandbox_{two_robots_and_a_far_one()};
  net::io_context io_;
};

TEST_F(SandboxApps, EachAppHasItsOwnCredentials) {
  const struct {
    AppCredentials app;
    unsigned token_status;
    unsigned gateway_status;
  } cases[] = {
      {DEFAULT_APP, 200, 200},
      {OPS_APP, 200, 200},
      {FAR_APP, 200, 200},
      {{OPS_ID, "sandbox-client-secret"}, 400, 401},  // another app's secret
      {{OPS_ID, "ops-secret "}, 400, 401},
      {{"nobody-id", "ops-secret"}, 400, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app.client_id + " / " + c.app.client_secret);
    auto token = post("/v1.0/oauth2/accessToken", {{"appKey", c.app.client_id}, {"appSecret", c.app.client_secret}});
    EXPECT_EQ(token.status, c.token_status) << token.body;
    if (c.token_status != 200) {
      EXPECT_EQ(json_of(token.body)["code"], "invalidClientIdOrSecret");
    }
    auto gateway = post(GATEWAY, gateway_request(ROBOT_TOPIC, c.app));
    EXPECT_EQ(gateway.status, c.gateway_status) << gateway.body;
    if (c.gateway_status != 200) {
      EXPECT_EQ(json_of(gateway.body)["code"], "authFailed");
    }
  }
  const Json apps = read_control("apps")["apps"];
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0], (Json{{"clientId", DEFAULT_ID},
                           {"corpId", HOME_CORP},
                           {"robotName", "Sandbox Robot"},
                           {"chatbotUserId", "$:LWCP_v1:$sandboxrobot"},
                           {"default", true}}));
  EXPECT_EQ(apps[1]["clientId"], OPS_ID);
  EXPECT_EQ(apps[2]["corpId"], EXTERNAL_CORP);
}

// A token is good for the robot of its own app only: each call that names a robotCode refuses
// another app's, as it refuses an unknown one.
TEST_F(SandboxApps, ATokenIsRefusedForAnotherAppsRobot) {
  const std::string default_token = token_of(DEFAULT_APP), ops_token = token_of(OPS_APP);
  const std::string ops_file = control("files", {{"content", "x"}, {"robot", OPS_ID}})["downloadCode"];
  EXPECT_EQ(sandbox_.post_control("files", R"({"content":"x","robot":"nobody-id"})").status, 400);
  int card = 0;
  const struct {
    const char* name;
    const char* path;
    std::function<Json(const std::string& robot)> body;
  } calls[] = {
      {"one-to-one send", "/v1.0/robot/oToMessages/batchSend",
       [](const std::string& robot) {
         return Json{{"robotCode", robot}, {"userIds", {"staff-0002"}}, {"msgKey", "sampleText"}, {"msgParam", R"({"content":"hi"})"}};
       }},
      {"group send", "/v1.0/robot/groupMessages/send",
       [](const std::string& robot) {
         return Json{{"robotCode", robot},
                     {"openConversationId", "cidSandboxGroup01"},
                     {"msgKey", "sampleText"},
                     {"msgParam", R"({"content":"hi"})"}};
       }},
      {"download", "/v1.0/robot/messageFiles/download",
       [&](const std::string& robot) { return Json{{"downloadCode", ops_file}, {"robotCode", robot}}; }},
      {"recall", "/v1.0/robot/otoMessages/batchRecall",
       [](const std::string& robot) { return Json{{"robotCode", robot}, {"processQueryKeys", {"k"}}}; }},
      {"card", "/v1.0/card/instances/createAndDeliver",
       [&](const std::string& robot) {
         return Json{{"cardTemplateId", "sandbox.ai-card.schema"},
                     {"outTrackId", "card-" + std::to_string(++card)},
                     {"cardData", {{"cardParamMap", Json::object()}}},
                     {"openSpaceId", "dtv1.card//IM_GROUP.cidSandboxGroup01"},
                     {"imGroupOpenSpaceModel", Json::object()},
                     {"imGroupOpenDeliverModel", {{"robotCode", robot}}}};
       }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    const struct {
      const std::string& token;
      const char* robot;
      unsigned status;
    } uses[] = {{ops_token, OPS_ID, 200}, {default_token, OPS_ID, 400}, {ops_token, DEFAULT_ID, 400}};
    for (const auto& use : uses) {
      SCOPED_TRACE(std::string("robotCode ") + use.robot + (use.token == ops_token ? " with ops's token" : " with the default token"));
      auto reply = post(call.path, call.body(use.robot), use.token);
      EXPECT_EQ(reply.status, use.status) << reply.body;
      if (use.status == 400) {
        EXPECT_EQ(json_of(reply.body)["code"], "resource.not.found");
      }
    }
  }
}

// What one app made (a send, an upload, a card, a received file) is no other app's.
TEST_F(SandboxApps, WhatOneAppMadeIsNotAnothers) {
  const std::string default_token = token_of(DEFAULT_APP), ops_token = token_of(OPS_APP);
  const auto sent = post("/v1.0/robot/oToMessages/batchSend",
                         {{"robotCode", OPS_ID}, {"userIds", {"staff-0002"}}, {"msgKey", "sampleText"}, {"msgParam", R"({"content":"hi"})"}},
                         ops_token);
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string key = json_of(sent.body)["processQueryKey"];
  auto recalled = json_of(post("/v1.0/robot/otoMessages/batchRecall", {{"robotCode", DEFAULT_ID}, {"processQueryKeys", {key}}}, default_token).body);
  EXPECT_EQ(recalled["successResult"], Json::array());
  EXPECT_TRUE(recalled["failedResult"].contains(key)) << recalled.dump();
  recalled = json_of(post("/v1.0/robot/otoMessages/batchRecall", {{"robotCode", OPS_ID}, {"processQueryKeys", {key}}}, ops_token).body);
  EXPECT_EQ(recalled["successResult"], Json::array({key}));

  const std::string default_file = control("files", {{"content", "x"}})["downloadCode"];
  auto download = post("/v1.0/robot/messageFiles/download", {{"downloadCode", default_file}, {"robotCode", OPS_ID}}, ops_token);
  EXPECT_EQ(download.status, 400) << download.body;
  EXPECT_EQ(json_of(download.body)["code"], "InvalidParameter.DownloadCode");

  const std::string boundary = "b0undary";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"media\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\npng\r\n--" +
                           boundary + "--\r\n";
  auto upload = sandbox_.request("POST", "/oapi/media/upload?access_token=" + ops_token + "&type=image", form,
                                 {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  const std::string media = json_of(upload.body).value("media_id", "");
  ASSERT_FALSE(media.empty()) << upload.body;
  const auto picture = [&](const std::string& robot) {
    return Json{{"robotCode", robot},
                {"openConversationId", "cidSandboxGroup01"},
                {"msgKey", "sampleImageMsg"},
                {"msgParam", Json{{"photoURL", media}}.dump()}};
  };
  EXPECT_EQ(post("/v1.0/robot/groupMessages/send", picture(DEFAULT_ID), default_token).status, 400);
  EXPECT_EQ(post("/v1.0/robot/groupMessages/send", picture(OPS_ID), ops_token).status, 200);

  auto card = post("/v1.0/card/instances/createAndDeliver",
                   {{"cardTemplateId", "sandbox.ai-card.schema"},
                    {"outTrackId", "ops-card"},
                    {"cardData", {{"cardParamMap", Json::object()}}},
                    {"openSpaceId", "dtv1.card//IM_GROUP.cidSandboxGroup01"},
                    {"imGroupOpenSpaceModel", Json::object()},
                    {"imGroupOpenDeliverModel", {{"robotCode", OPS_ID}}}},
                   ops_token);
  ASSERT_EQ(card.status, 200) << card.body;
  const Json update{{"outTrackId", "ops-card"}, {"cardData", {{"cardParamMap", {{"flowStatus", "3"}}}}}};
  const auto put = [&](const std::string& token) {
    return sandbox_.request("PUT", "/v1.0/card/instances", update.dump(),
                            {{"Content-Type", "application/json"}, {"x-acs-dingtalk-access-token", token}});
  };
  auto refused = put(default_token);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(json_of(refused.body)["code"], "param.cardNotExist");
  EXPECT_EQ(put(ops_token).status, 200);
}

// Each robot's pushes go to its own app's connections: one-to-one, and in a group the robot that
// is @-mentioned only; a message mentioning no robot reaches none. A frame its connection never
// answered is pushed again to another connection of the same app only.
TEST_F(SandboxApps, EachRobotGetsOnlyItsOwnMessages) {
  auto home = connect(DEFAULT_APP, 1);
  auto ops = connect(OPS_APP, 2);
  auto far = connect(FAR_APP, 3);
  const Json connections = read_control("stream/connections")["connections"];
  EXPECT_EQ(connections[0]["clientId"], DEFAULT_ID);
  EXPECT_EQ(connections[1]["clientId"], OPS_ID);
  EXPECT_EQ(connections[2]["clientId"], FAR_ID);

  const auto in_group = [](Json fields) {
    fields.update(Json{{"conversationType", "2"}, {"conversationId", "cidSandboxGroup01"}});
    return fields;
  };
  const struct {
    const char* name;
    Json fields;
    PlainClient* to;  // null: no robot gets it
    const char* robot;
    const char* corp;
    const char* robot_user;
  } cases[] = {
      {"one-to-one, default robot", {{"text", "a"}}, home.get(), DEFAULT_ID, HOME_CORP, "$:LWCP_v1:$sandboxrobot"},
      {"one-to-one, ops", {{"text", "b"}, {"robot", OPS_ID}}, ops.get(), OPS_ID, HOME_CORP, "$:LWCP_v1:$sandboxrobot-ops-id"},
      {"group, @ops", in_group({{"text", "c"}, {"robot", OPS_ID}, {"at", {"staff-0002"}}}), ops.get(), OPS_ID,
       HOME_CORP, "$:LWCP_v1:$sandboxrobot-ops-id"},
      {"group, @default robot", in_group({{"text", "d"}}), home.get(), DEFAULT_ID, HOME_CORP,
       "$:LWCP_v1:$sandboxrobot"},
      {"group, @the far robot", in_group({{"text", "e"}, {"robot", FAR_ID}}), far.get(), FAR_ID, EXTERNAL_CORP,
       "$:LWCP_v1:$sandboxrobot-far-id"},
      {"group, no robot mentioned", in_group({{"text", "f"}, {"robot", OPS_ID}, {"isInAtList", false}}), nullptr,
       OPS_ID, HOME_CORP, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json pushed = control("stream/message", c.fields);
    if (!c.to) {
      EXPECT_EQ(pushed["delivered"], Json::array());
      continue;
    }
    const Json frame = json_of(c.to->read_ok(io_));
    EXPECT_EQ(frame["headers"]["messageId"], pushed["messageId"]);
    EXPECT_EQ(frame["headers"]["appId"], c.robot);
    const Json message = json_of(frame["data"]);
    EXPECT_EQ(message["robotCode"], c.robot);
    EXPECT_EQ(message["chatbotCorpId"], c.corp);
    EXPECT_EQ(message["senderCorpId"], HOME_CORP);
    EXPECT_EQ(message["chatbotUserId"], c.robot_user);
    if (message.contains("atUsers")) {
      EXPECT_EQ(message["atUsers"][0]["dingtalkId"], c.robot_user);
    }
    c.to->write(ack(pushed["messageId"]));
    EXPECT_EQ(read_control("stream/pushes")["pushes"].back()["robotCode"], c.robot);
  }

  // SYSTEM frames and actions go to every app's connections, or to one app's.
  EXPECT_EQ(control("stream/ping")["delivered"], Json::array({1, 2, 3}));
  EXPECT_EQ(control("stream/ping", {{"robot", OPS_ID}})["delivered"], Json::array({2}));
  EXPECT_EQ(control("stream/ws-ping", {{"robot", FAR_ID}, {"index", 0}})["delivered"], Json::array({3}));
  EXPECT_EQ(sandbox_.post_control("stream/ws-ping", Json{{"robot", FAR_ID}, {"index", 1}}.dump()).status, 400);
  EXPECT_EQ(sandbox_.post_control("stream/ping", R"({"robot":"nobody-id"})").status, 400);
  for (auto* client : {home.get(), ops.get(), ops.get()}) EXPECT_EQ(json_of(client->read_ok(io_))["headers"]["topic"], "ping");

  // Unanswered, ops's frame waits for another connection of ops, whichever others are open.
  const Json pushed = control("stream/message", {{"text", "wait for me"}, {"robot", OPS_ID}});
  const std::string frame = ops->read_ok(io_);
  ops.reset();
  ASSERT_TRUE(sandbox_.wait_for("stream/connections", [](const std::string& body) { return Json::parse(body)["open"] == 2; }));
  EXPECT_EQ(read_control("stream/connections")["connections"][0]["redelivered"], 0);
  auto ops_again = connect(OPS_APP, 3);
  EXPECT_EQ(ops_again->read_ok(io_), frame);
  EXPECT_EQ(read_control("stream/connections")["connections"][3]["redelivered"], 1);
}

// An external member's message carries the other organisation's corp id, whatever the robot's;
// their staff id may be a home staff id too. One-to-one sends reach the staff of the sending app's
// own organisation only.
TEST_F(SandboxApps, ExternalMembersAreOfTheOtherOrganisation) {
  const struct {
    Json fields;
    unsigned status;
    const char* sender_corp;
  } cases[] = {
      {{{"senderStaffId", "staff-0001"}}, 200, HOME_CORP},
      {{{"senderStaffId", "staff-0001"}, {"external", true}}, 200, EXTERNAL_CORP},
      {{{"senderStaffId", "ext-0009"}, {"external", true}, {"robot", FAR_ID}}, 200, EXTERNAL_CORP},
      {{{"senderStaffId", "staff-0002"}, {"external", true}}, 400, ""},  // no such external member
      {{{"external", "yes"}}, 400, ""},
      {{{"robot", "nobody-id"}}, 400, ""},
      {{{"robot", 7}}, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    for (const char* op : {"stream/message", "stream/burst"}) {
      SCOPED_TRACE(op);
      Json fields = c.fields;
      if (std::string(op) == "stream/burst") fields["count"] = 1;
      auto reply = sandbox_.post_control(op, fields.dump());
      EXPECT_EQ(reply.status, c.status) << reply.body;
      if (c.status != 200 || std::string(op) != "stream/message") continue;
      const Json frame = json_of(read_control("stream/pushes")["pushes"].back()["text"]);
      const Json message = json_of(frame["data"]);
      EXPECT_EQ(message["senderCorpId"], c.sender_corp);
      EXPECT_EQ(message["senderStaffId"], c.fields["senderStaffId"]);
    }
  }
  EXPECT_EQ(read_control("staff")["external"], Json::array({"ext-0009", "staff-0001"}));

  const auto send = [&](const AppCredentials& app) {
    auto reply = post("/v1.0/robot/oToMessages/batchSend",
                      {{"robotCode", app.client_id},
                       {"userIds", {"ext-0009", "staff-0002"}},
                       {"msgKey", "sampleText"},
                       {"msgParam", R"({"content":"hi"})"}},
                      token_of(app));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json_of(reply.body)["invalidStaffIdList"];
  };
  EXPECT_EQ(send(DEFAULT_APP), Json::array({"ext-0009"}));
  EXPECT_EQ(send(FAR_APP), Json::array({"staff-0002"}));
}

// A message's session webhook answers as the robot the message went to.
TEST_F(SandboxApps, ASessionWebhookAnswersAsItsOwnRobot) {
  const Json pushed = control("stream/message", {{"text", "hi ops"}, {"robot", OPS_ID}});
  const Json message = json_of(json_of(read_control("stream/pushes")["pushes"].back()["text"])["data"]);
  const std::string webhook = message["sessionWebhook"];
  auto answer = sandbox_.request("POST", webhook.substr(sandbox_.base_url().size()),
                                 R"({"msgtype":"text","text":{"content":"on it"}})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(json_of(answer.body)["errcode"], 0) << answer.body;
  const Json said = read_control("messages")["messages"].back();
  EXPECT_EQ(said["robotCode"], OPS_ID);
  control("stream/message", {{"text", "thanks"}, {"robot", OPS_ID}, {"replyTo", said["msgId"]}});
  const Json quoted = json_of(json_of(read_control("stream/pushes")["pushes"].back()["text"])["data"]);
  EXPECT_EQ(quoted["text"]["repliedMsg"]["senderNick"], "Sandbox Robot ops-id");
  EXPECT_EQ(quoted["text"]["repliedMsg"]["senderId"], "$:LWCP_v1:$sandboxrobot-ops-id");
}

}  // namespace
