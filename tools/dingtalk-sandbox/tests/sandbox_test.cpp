// Black-box tests of the real dingtalk-sandbox binary over real sockets: the DingTalk endpoints,
// the scripted faults and the control interface. The stream half and TLS: stream_test.cpp.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvel_test/process.hpp"
#include "sandbox_process.hpp"

namespace {

using dingtalk_sandbox::testing::HttpReply;
using dingtalk_sandbox::testing::SandboxOptions;
using dingtalk_sandbox::testing::SandboxProcess;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* TOKEN = "/v1.0/oauth2/accessToken";
constexpr const char* USER_SEND = "/v1.0/robot/oToMessages/batchSend";
constexpr const char* GROUP_SEND = "/v1.0/robot/groupMessages/send";
constexpr const char* GATEWAY = "/v1.0/gateway/connections/open";

Json body_of(const HttpReply& reply) {
  auto json = Json::parse(reply.body, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << "not JSON: " << reply.body;
  return json;
}

HttpReply post_json(const SandboxProcess& sandbox, const std::string& path, const Json& body,
                    const std::string& token = "") {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  if (!token.empty()) headers.emplace_back("x-acs-dingtalk-access-token", token);
  return sandbox.request("POST", path, body.dump(), headers);
}

std::string fetch_token(const SandboxProcess& sandbox) {
  auto reply = post_json(sandbox, TOKEN, {{"appKey", sandbox.options().client_id}, {"appSecret", sandbox.options().client_secret}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  return body_of(reply).value("accessToken", "");
}

Json text_send(const std::vector<std::string>& users, const std::string& text, const std::string& robot = "sandbox-client-id") {
  return {{"robotCode", robot}, {"userIds", users}, {"msgKey", "sampleText"}, {"msgParam", Json{{"content", text}}.dump()}};
}

Json group_send(const std::string& group, const std::string& text) {
  return {{"robotCode", "sandbox-client-id"},
          {"openConversationId", group},
          {"msgKey", "sampleText"},
          {"msgParam", Json{{"content", text}}.dump()}};
}

void expect_refusal(const HttpReply& reply, int status, const std::string& code) {
  EXPECT_EQ(reply.status, status) << reply.body;
  auto json = body_of(reply);
  EXPECT_EQ(json.value("code", ""), code) << reply.body;
  EXPECT_TRUE(json.contains("message") && json["message"].is_string()) << reply.body;
}

// A port that was free a moment ago.
unsigned short free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

TEST(SandboxProcessTest, PrintsItsUrlFirstAndExitsZeroOnSigterm) {
  const auto port = free_port();
  corvel_test::Child child({corvel_test::built_program("dingtalk-sandbox"), {"--port", std::to_string(port), "--quiet"}, {}, {}});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!accepts_connections(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  kill(child.pid(), SIGTERM);
  auto outcome = child.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "http://127.0.0.1:" + std::to_string(port) + "\n");
}

// On another address of the host (a test host's, in a network namespace), every URL it hands out
// names that address, so that clients elsewhere reach it.
TEST(SandboxProcessTest, ServesOnAndAnnouncesTheAddressItIsGiven) {
  SandboxOptions options;
  options.extra_args = {"--address", "127.0.0.2"};
  SandboxProcess sandbox(options);
  const std::string origin = "127.0.0.2:" + std::to_string(sandbox.port());
  EXPECT_EQ(sandbox.base_url(), "http://" + origin);
  const Json request{{"clientId", "sandbox-client-id"},
                     {"clientSecret", "sandbox-client-secret"},
                     {"subscriptions", Json::array({{{"type", "CALLBACK"}, {"topic", "/v1.0/im/bot/messages/get"}}})},
                     {"ua", "corvel-dingtalk/0.1.0"}};
  auto registration = post_json(sandbox, GATEWAY, request);
  ASSERT_EQ(registration.status, 200) << registration.body;
  EXPECT_EQ(body_of(registration)["endpoint"], "ws://" + origin + "/stream");
}

TEST(SandboxProcessTest, RefusesBadArguments) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown argument --bogus"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "70000"}, "--port needs a number"},
      {{"--address", "localhost"}, "--address localhost is not an IPv4 address"},
      {{"--tls-cert", "a.pem"}, "--tls-cert and --tls-key go together"},
      {{"--tls-cert", "/nonexistent.pem", "--tls-key", "/nonexistent.pem"}, "cannot use the certificate"},
      {{"--app", "ops-id:ops-secret"}, "--app needs CLIENT_ID:CLIENT_SECRET:CORP_ID"},
      {{"--app", "ops-id::dingsandboxcorp"}, "none of them empty"},
      {{"--app", ":ops-secret:dingsandboxcorp"}, "none of them empty"},
      {{"--app", "ops-id:ops-secret:"}, "none of them empty"},
      {{"--app", "sandbox-client-id:other:dingsandboxcorp"}, "two apps with the client id sandbox-client-id"},
      {{"--app", "ops-id:a:c", "--app=ops-id:b:c"}, "two apps with the client id ops-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto outcome = corvel_test::run({corvel_test::built_program("dingtalk-sandbox"), c.args, {}, {}});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
  }
}

TEST(SandboxProcessTest, StopGivesStatusZero) {
  SandboxProcess sandbox;
  EXPECT_EQ(sandbox.base_url(), "http://127.0.0.1:" + std::to_string(sandbox.port()));
  EXPECT_EQ(sandbox.get_control("health").status, 200);
  EXPECT_EQ(sandbox.stop(), 0);
}

class SandboxTest : public ::testing::Test {
 protected:
  SandboxProcess sandbox_;
};

TEST_F(SandboxTest, TokenIsFreshForEveryRequestWithDingTalksFields) {
  auto first = post_json(sandbox_, TOKEN, {{"appKey", "sandbox-client-id"}, {"appSecret", "sandbox-client-secret"}});
  auto second = post_json(sandbox_, TOKEN, {{"appKey", "sandbox-client-id"}, {"appSecret", "sandbox-client-secret"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers["content-type"], "application/json");
  auto a = body_of(first), b = body_of(second);
  EXPECT_EQ(a["expireIn"], 7200);
  ASSERT_TRUE(a["accessToken"].is_string());
  EXPECT_EQ(a["accessToken"].get<std::string>().size(), 32u);
  EXPECT_NE(a["accessToken"], b["accessToken"]);
}

TEST_F(SandboxTest, TokenRequestRefusals) {
  const struct {
    const char* name;
    std::string body;
    bool json_type;
    int status;
    std::string code;
  } cases[] = {
      {"wrong secret", R"({"appKey":"sandbox-client-id","appSecret":"nope"})", true, 400, "invalidClientIdOrSecret"},
      {"wrong id", R"({"appKey":"other","appSecret":"sandbox-client-secret"})", true, 400, "invalidClientIdOrSecret"},
      {"missing secret", R"({"appKey":"sandbox-client-id"})", true, 400, "MissingappSecret"},
      {"secret not a string", R"({"appKey":"sandbox-client-id","appSecret":7})", true, 400, "InvalidParameter.appSecret"},
      {"body not JSON", "appKey=sandbox-client-id", true, 400, "InvalidParameter.Body"},
      {"body an array", R"(["sandbox-client-id","sandbox-client-secret"])", true, 400, "InvalidParameter.Body"},
      {"no JSON content type", R"({"appKey":"sandbox-client-id","appSecret":"sandbox-client-secret"})", false, 415,
       "UnsupportedMediaType"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.json_type) headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    expect_refusal(sandbox_.request("POST", TOKEN, c.body, headers), c.status, c.code);
  }
}

TEST_F(SandboxTest, AuthorisedRequestsNeedAValidToken) {
  const std::string good = fetch_token(sandbox_);
  ASSERT_EQ(post_json(sandbox_, USER_SEND, text_send({"staff-0001"}, "hi"), good).status, 200);
  for (const std::string& token : {std::string(), std::string("not-a-token")}) {
    SCOPED_TRACE("token \"" + token + "\"");
    expect_refusal(post_json(sandbox_, USER_SEND, text_send({"staff-0001"}, "hi"), token), 400, "InvalidAuthentication");
    expect_refusal(post_json(sandbox_, GROUP_SEND, group_send("cidSandboxGroup01", "hi"), token), 400,
                   "InvalidAuthentication");
  }
  auto revoked = body_of(sandbox_.post_control("tokens/revoke"));
  EXPECT_EQ(revoked["revoked"], 1);
  expect_refusal(post_json(sandbox_, USER_SEND, text_send({"staff-0001"}, "hi"), good), 400, "InvalidAuthentication");
  EXPECT_EQ(post_json(sandbox_, USER_SEND, text_send({"staff-0001"}, "hi"), fetch_token(sandbox_)).status, 200);
}

TEST_F(SandboxTest, OneToOneSendReportsUnknownAndFlowControlledStaff) {
  auto staff = sandbox_.post_control("staff", R"({"known":["0420","0421","0422"],"flowControlled":["0422"]})");
  ASSERT_EQ(staff.status, 200) << staff.body;
  const auto token = fetch_token(sandbox_);

  const struct {
    std::vector<std::string> users;
    Json invalid;
    Json flow;
  } cases[] = {
      {{"0420"}, Json::array(), Json::array()},
      {{"9999"}, Json{"9999"}, Json::array()},
      {{"0422"}, Json::array(), Json{"0422"}},
      {{"0421", "9999", "0422"}, Json{"9999"}, Json{"0422"}},
  };
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(Json(c.users).dump());
    auto reply = post_json(sandbox_, USER_SEND, text_send(c.users, "hello"), token);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto json = body_of(reply);
    EXPECT_EQ(json["invalidStaffIdList"], c.invalid);
    EXPECT_EQ(json["flowControlledStaffIdList"], c.flow);
    ASSERT_TRUE(json["processQueryKey"].is_string());
    keys.push_back(json["processQueryKey"]);
  }
  EXPECT_NE(keys[0], keys[1]);

  auto messages = body_of(sandbox_.get_control("messages"))["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["kind"], "user");
  EXPECT_EQ(messages[0]["content"], "hello");
  EXPECT_EQ(messages[0]["userIds"], Json{"0420"});
  EXPECT_EQ(messages[0]["delivered"], Json{"0420"});
  EXPECT_EQ(messages[0]["processQueryKey"], keys[0]);
  EXPECT_EQ(messages[3]["delivered"], Json{"0421"});
}

TEST_F(SandboxTest, GroupSendKnowsOnlyTheRobotsGroups) {
  const auto token = fetch_token(sandbox_);
  auto reply = post_json(sandbox_, GROUP_SEND, group_send("cidSandboxGroup01", "to the group"), token);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto json = body_of(reply);
  ASSERT_TRUE(json["processQueryKey"].is_string());
  EXPECT_FALSE(json.contains("invalidStaffIdList"));
  expect_refusal(post_json(sandbox_, GROUP_SEND, group_send("cidElsewhere", "x"), token), 400, "resource.not.found");

  ASSERT_EQ(sandbox_.post_control("groups", R"({"known":["cidElsewhere"]})").status, 200);
  EXPECT_EQ(post_json(sandbox_, GROUP_SEND, group_send("cidElsewhere", "x"), token).status, 200);

  auto messages = body_of(sandbox_.get_control("messages"))["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["kind"], "group");
  EXPECT_EQ(messages[0]["openConversationId"], "cidSandboxGroup01");
  EXPECT_EQ(messages[0]["content"], "to the group");
  EXPECT_EQ(messages[0]["processQueryKey"], json["processQueryKey"]);
}

TEST_F(SandboxTest, MalformedSendsAreRefused) {
  const auto token = fetch_token(sandbox_);
  Json no_content = text_send({"staff-0001"}, "x");
  no_content["msgParam"] = R"({"text":"x"})";
  Json param_not_json = text_send({"staff-0001"}, "x");
  param_not_json["msgParam"] = "hello";
  Json unknown_key = text_send({"staff-0001"}, "x");
  unknown_key["msgKey"] = "sampleTextX";
  Json no_users = text_send({}, "x");
  Json users_not_strings = text_send({"staff-0001"}, "x");
  users_not_strings["userIds"] = Json{1};
  Json missing_robot = text_send({"staff-0001"}, "x");
  missing_robot.erase("robotCode");
  const struct {
    const char* name;
    std::string path;
    Json body;
    int status;
    std::string code;
  } cases[] = {
      {"other robot", USER_SEND, text_send({"staff-0001"}, "x", "someone-else"), 400, "resource.not.found"},
      {"no content", USER_SEND, no_content, 400, "invalidParameter.msgParam"},
      {"msgParam not JSON", USER_SEND, param_not_json, 400, "invalidParameter.msgParam"},
      {"unknown msgKey", USER_SEND, unknown_key, 400, "invalidParameter.msgKey"},
      {"empty userIds", USER_SEND, no_users, 400, "invalidParameter.userIds"},
      {"userIds not strings", USER_SEND, users_not_strings, 400, "invalidParameter.userIds"},
      {"missing robotCode", USER_SEND, missing_robot, 400, "MissingrobotCode"},
      {"group without conversation", GROUP_SEND, text_send({"staff-0001"}, "x"), 400, "MissingopenConversationId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(post_json(sandbox_, c.path, c.body, token), c.status, c.code);
  }
  EXPECT_EQ(body_of(sandbox_.get_control("messages"))["messages"].size(), 0u);
}

TEST_F(SandboxTest, UnknownPathsAndMethodsAreNotFound) {
  expect_refusal(post_json(sandbox_, "/v1.0/robot/nothing", Json::object()), 404, "InvalidAction.NotFound");
  expect_refusal(sandbox_.request("GET", TOKEN), 404, "InvalidAction.NotFound");
  auto control = sandbox_.get_control("nothing");
  EXPECT_EQ(control.status, 404);
  EXPECT_EQ(body_of(control)["code"], "sandbox.badRequest");
}

TEST_F(SandboxTest, ScriptedAnswersReplaceTheNextRequestsThenStop) {
  const auto token = fetch_token(sandbox_);
  const struct {
    int status;
    Json body;  // a string is sent as it is
    std::string content_type;
  } cases[] = {
      {401, Json{{"code", "Unauthorized"}, {"message", "nope"}}, "application/json"},
      {403, Json{{"code", "Forbidden.AccessDenied.AccessTokenPermissionDenied"}, {"message", "no scope"}}, "application/json"},
      {429, Json{{"code", "Throttling"}, {"message", "slow down"}}, "application/json"},
      {500, Json{{"code", "ServiceUnavailable"}, {"message", "down"}}, "application/json"},
      {502, "<html>bad gateway</html>", "text/html"},
      {200, "", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Json script{{"path", USER_SEND}, {"status", c.status}, {"body", c.body}, {"contentType", c.content_type}};
    auto queued = sandbox_.post_control("script", script.dump());
    ASSERT_EQ(queued.status, 200) << queued.body;
    auto reply = post_json(sandbox_, USER_SEND, text_send({"staff-0001"}, "x"), token);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body.is_string() ? c.body.get<std::string>() : c.body.dump());
    EXPECT_EQ(reply.headers["content-type"], c.content_type);
  }
  // A script holds for `count` requests, whatever they carry (no token here), then DingTalk answers again.
  ASSERT_EQ(sandbox_.post_control("script", Json{{"path", TOKEN}, {"status", 503}, {"body", "busy"}, {"count", 2}}.dump()).status, 200);
  EXPECT_EQ(sandbox_.request("POST", TOKEN).status, 503);
  EXPECT_EQ(sandbox_.request("POST", TOKEN).status, 503);
  expect_refusal(sandbox_.request("POST", TOKEN), 415, "UnsupportedMediaType");
  EXPECT_EQ(post_json(sandbox_, USER_SEND, text_send({"staff-0001"}, "x"), token).status, 200);
}

TEST_F(SandboxTest, ScriptedDropClosesWithoutAnswerAndDelayWaits) {
  ASSERT_EQ(sandbox_.post_control("script", Json{{"path", TOKEN}, {"drop", true}}.dump()).status, 200);
  EXPECT_THROW(sandbox_.request("POST", TOKEN), std::runtime_error);

  ASSERT_EQ(sandbox_.post_control("script", Json{{"path", TOKEN}, {"status", 500}, {"body", "{}"}, {"delayMs", 300}}.dump()).status, 200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sandbox_.request("POST", TOKEN).status, 500);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  auto requests = body_of(sandbox_.get_control("requests"))["requests"];
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["status"], 0);
  EXPECT_EQ(requests[1]["status"], 500);
}

TEST_F(SandboxTest, BadScriptsAreRefused) {
  for (const char* body : {R"({})", R"({"path":"/_sandbox/reset"})", R"({"path":"/x","status":99})",
                           R"({"path":"/x","count":-1})", R"({"path":"/x","drop":"yes"})", "not json"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(sandbox_.post_control("script", body).status, 400);
  }
}

TEST_F(SandboxTest, RecordsEveryRequestWithHeadersAndBody) {
  const auto token = fetch_token(sandbox_);
  post_json(sandbox_, USER_SEND, text_send({"staff-0001"}, "recorded"), token);
  sandbox_.get_control("messages");  // control calls are not recorded

  auto all = body_of(sandbox_.get_control("requests"))["requests"];
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["method"], "POST");
  EXPECT_EQ(all[0]["path"], TOKEN);
  EXPECT_EQ(all[0]["json"]["appKey"], "sandbox-client-id");
  EXPECT_EQ(all[0]["status"], 200);
  const auto& send = all[1];
  EXPECT_EQ(send["path"], USER_SEND);
  EXPECT_EQ(send["headers"]["x-acs-dingtalk-access-token"], token);
  EXPECT_EQ(send["headers"]["content-type"], "application/json");
  EXPECT_EQ(Json::parse(send["body"].get<std::string>()), text_send({"staff-0001"}, "recorded"));
  EXPECT_EQ(send["status"], 200);

  auto filtered = body_of(sandbox_.get_control(std::string("requests?path=") + USER_SEND))["requests"];
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0]["seq"], send["seq"]);
}

TEST_F(SandboxTest, ResetClearsRecordsScriptsAndSettings) {
  const auto token = fetch_token(sandbox_);
  sandbox_.post_control("staff", R"({"known":["x"]})");
  sandbox_.post_control("script", Json{{"path", GROUP_SEND}, {"status", 500}}.dump());
  post_json(sandbox_, USER_SEND, text_send({"x"}, "x"), token);
  ASSERT_EQ(sandbox_.post_control("reset").status, 200);

  EXPECT_EQ(body_of(sandbox_.get_control("requests"))["requests"].size(), 0u);
  EXPECT_EQ(body_of(sandbox_.get_control("messages"))["messages"].size(), 0u);
  EXPECT_EQ(body_of(sandbox_.get_control("staff"))["known"], (Json{"staff-0001", "staff-0002", "staff-0003"}));
  EXPECT_EQ(post_json(sandbox_, GROUP_SEND, group_send("cidSandboxGroup01", "x"), token).status, 200);  // token kept
}

TEST_F(SandboxTest, GatewayRegistrationGivesAFreshTicketPerCall) {
  const Json request{{"clientId", "sandbox-client-id"},
                     {"clientSecret", "sandbox-client-secret"},
                     {"subscriptions", Json::array({{{"type", "CALLBACK"}, {"topic", "/v1.0/im/bot/messages/get"}}})},
                     {"ua", "corvel-dingtalk/0.1.0"}};
  auto first = post_json(sandbox_, GATEWAY, request);
  auto second = post_json(sandbox_, GATEWAY, request);
  ASSERT_EQ(first.status, 200) << first.body;
  auto a = body_of(first), b = body_of(second);
  EXPECT_EQ(a["endpoint"], "ws://127.0.0.1:" + std::to_string(sandbox_.port()) + "/stream");
  ASSERT_TRUE(a["ticket"].is_string());
  EXPECT_NE(a["ticket"], b["ticket"]);

  Json wrong = request;
  wrong["clientSecret"] = "nope";
  expect_refusal(post_json(sandbox_, GATEWAY, wrong), 401, "authFailed");
  Json no_subscriptions = request;
  no_subscriptions["subscriptions"] = Json::array();
  expect_refusal(post_json(sandbox_, GATEWAY, no_subscriptions), 400, "InvalidParameter.subscriptions");
}

TEST(SandboxCredentialsTest, UsesTheCredentialsItWasGiven) {
  SandboxOptions options;
  options.client_id = "ding-app-7";
  options.client_secret = "s3cret";
  SandboxProcess sandbox(options);
  EXPECT_EQ(post_json(sandbox, TOKEN, {{"appKey", "ding-app-7"}, {"appSecret", "s3cret"}}).status, 200);
  expect_refusal(post_json(sandbox, TOKEN, {{"appKey", "sandbox-client-id"}, {"appSecret", "sandbox-client-secret"}}), 400,
                 "invalidClientIdOrSecret");
  const auto token = fetch_token(sandbox);
  EXPECT_EQ(post_json(sandbox, USER_SEND, text_send({"staff-0001"}, "x", "ding-app-7"), token).status, 200);
  expect_refusal(post_json(sandbox, USER_SEND, text_send({"staff-0001"}, "x"), token), 400, "resource.not.found");
}

TEST(SandboxCredentialsTest, StaffAndGroupsFromTheCommandLine) {
  SandboxOptions options;
  options.extra_args = {"--staff-ids", "0420,0421", "--group-ids=cidA"};
  SandboxProcess sandbox(options);
  EXPECT_EQ(body_of(sandbox.get_control("staff"))["known"], (Json{"0420", "0421"}));
  EXPECT_EQ(body_of(sandbox.get_control("groups"))["known"], Json{"cidA"});
}

constexpr const char* FILE_DOWNLOAD = "/v1.0/robot/messageFiles/download";

TEST(SandboxMessageFiles, ADownloadCodeBecomesAUrlThatServesTheFile) {
  SandboxProcess sandbox;
  auto made = sandbox.post_control("files", R"({"content":"picture bytes","contentType":"image/png"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string code = body_of(made).at("downloadCode");
  const std::string token = fetch_token(sandbox);

  auto answer = post_json(sandbox, FILE_DOWNLOAD, {{"downloadCode", code}, {"robotCode", "sandbox-client-id"}}, token);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string url = body_of(answer).at("downloadUrl");
  const std::string prefix = sandbox.base_url() + "/files/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  auto served = sandbox.request("GET", url.substr(sandbox.base_url().size()), "", {});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers["content-type"], "image/png");
  EXPECT_EQ(served.body, "picture bytes");
  EXPECT_EQ(sandbox.request("GET", "/files/unknown", "", {}).status, 404);

  auto expired = sandbox.post_control("files", R"({"content":"x","expired":true})");
  const struct {
    const char* name;
    Json body;
    std::string token;
    int status;
    const char* code;
  } refusals[] = {
      {"no token", {{"downloadCode", code}, {"robotCode", "sandbox-client-id"}}, "", 400, "InvalidAuthentication"},
      {"unknown code", {{"downloadCode", "nope"}, {"robotCode", "sandbox-client-id"}}, token, 400,
       "InvalidParameter.DownloadCode"},
      {"expired code", {{"downloadCode", body_of(expired).at("downloadCode")}, {"robotCode", "sandbox-client-id"}}, token,
       400, "InvalidParameter.DownloadCode"},
      {"another robot", {{"downloadCode", code}, {"robotCode", "other"}}, token, 400, "resource.not.found"},
      {"no code", {{"robotCode", "sandbox-client-id"}}, token, 400, "MissingdownloadCode"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    expect_refusal(post_json(sandbox, FILE_DOWNLOAD, refusal.body, refusal.token), refusal.status, refusal.code);
  }
}

}  // namespace

namespace {

constexpr const char* UPLOAD = "/oapi/media/upload";

std::string form(const std::string& boundary, const std::string& disposition, const std::string& type,
                 const std::string& content) {
  std::string part = "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n";
  if (!type.empty()) part += "Content-Type: " + type + "\r\n";
  return part + "\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

TEST(SandboxMedia, UploadsAreCheckedStrictly) {
  SandboxProcess sandbox;
  const std::string token = fetch_token(sandbox);
  const std::string good = form("b1", R"(form-data; name="media"; filename="chart.png")", "image/png", "PNG");
  const struct {
    std::string name, query, content_type, body;
    int errcode;
  } cases[] = {
      {"accepted", "?access_token=" + token + "&type=image", "multipart/form-data; boundary=b1", good, 0},
      {"quoted boundary", "?type=image&access_token=" + token, "multipart/form-data; boundary=\"b1\"", good, 0},
      {"unknown token", "?access_token=nope&type=image", "multipart/form-data; boundary=b1", good, 40014},
      {"no token", "?type=image", "multipart/form-data; boundary=b1", good, 40014},
      {"bad type", "?access_token=" + token + "&type=voice", "multipart/form-data; boundary=b1", good, 40004},
      {"not multipart", "?access_token=" + token + "&type=image", "application/octet-stream", "PNG", 41005},
      {"other boundary", "?access_token=" + token + "&type=image", "multipart/form-data; boundary=b2", good, 41005},
      {"unclosed", "?access_token=" + token + "&type=image", "multipart/form-data; boundary=b1",
       good.substr(0, good.size() - 8), 41005},
      {"wrong field", "?access_token=" + token + "&type=image", "multipart/form-data; boundary=b1",
       form("b1", R"(form-data; name="file"; filename="chart.png")", "image/png", "PNG"), 41005},
      {"no file name", "?access_token=" + token + "&type=image", "multipart/form-data; boundary=b1",
       form("b1", R"(form-data; name="media")", "image/png", "PNG"), 41005},
      {"no content type", "?access_token=" + token + "&type=image", "multipart/form-data; boundary=b1",
       form("b1", R"(form-data; name="media"; filename="chart.png")", "", "PNG"), 41005},
      {"file as image", "?access_token=" + token + "&type=image", "multipart/form-data; boundary=b1",
       form("b1", R"(form-data; name="media"; filename="a.pdf")", "application/pdf", "PDF"), 40005},
      {"empty", "?access_token=" + token + "&type=file", "multipart/form-data; boundary=b1",
       form("b1", R"(form-data; name="media"; filename="a.pdf")", "application/pdf", ""), 40006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = sandbox.request("POST", std::string(UPLOAD) + c.query, c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(reply.status, 200);
    auto answer = body_of(reply);
    EXPECT_EQ(answer["errcode"], c.errcode) << reply.body;
    if (c.errcode == 0) {
      EXPECT_TRUE(answer["media_id"].get<std::string>().starts_with("@lA"));
    }
  }
  auto uploads = body_of(sandbox.get_control("messages"))["messages"];
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["kind"], "upload");
  EXPECT_EQ(uploads[0]["size"], 3);
}

TEST(SandboxMedia, MessagesNameOnlyIssuedMedia) {
  SandboxProcess sandbox;
  const std::string token = fetch_token(sandbox);
  auto uploaded = sandbox.request(
      "POST", std::string(UPLOAD) + "?access_token=" + token + "&type=file",
      form("b", R"(form-data; name="media"; filename="r.pdf")", "application/pdf", "PDF"),
      {{"Content-Type", "multipart/form-data; boundary=b"}});
  const std::string media_id = body_of(uploaded)["media_id"];
  auto send = [&](const std::string& key, const Json& param) {
    return post_json(sandbox, USER_SEND,
                     {{"robotCode", "sandbox-client-id"}, {"userIds", {"staff-0001"}}, {"msgKey", key}, {"msgParam", param.dump()}},
                     token);
  };
  const struct {
    std::string key;
    Json param;
    unsigned status;
  } cases[] = {
      {"sampleFile", {{"mediaId", media_id}, {"fileName", "r.pdf"}, {"fileType", "pdf"}}, 200},
      {"sampleFile", {{"mediaId", "@lAnever"}, {"fileName", "r.pdf"}, {"fileType", "pdf"}}, 400},
      {"sampleFile", {{"mediaId", media_id}, {"fileName", "r.pdf"}}, 400},
      {"sampleImageMsg", {{"photoURL", media_id}}, 200},
      {"sampleImageMsg", {{"photoURL", "https://example.com/a.png"}}, 200},
      {"sampleImageMsg", {{"photoURL", "http://example.com/a.png"}}, 400},
      {"sampleMarkdown", {{"title", "T"}, {"text", "**x**"}}, 200},
      {"sampleMarkdown", {{"text", "**x**"}}, 400},
      {"sampleMarkdown", {{"title", 1}, {"text", "**x**"}}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.param.dump());
    auto reply = send(c.key, c.param);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 400) {
      EXPECT_EQ(body_of(reply)["code"], "invalidParameter.msgParam");
    }
  }
}

TEST(SandboxRecall, OwnKeysInTheirChatWithinADay) {
  SandboxProcess sandbox;
  const std::string token = fetch_token(sandbox);
  auto key_of = [&](const HttpReply& reply) { return body_of(reply)["processQueryKey"].get<std::string>(); };
  const std::string user_key = key_of(post_json(sandbox, USER_SEND, text_send({"staff-0001"}, "a"), token));
  const std::string old_key = key_of(post_json(sandbox, USER_SEND, text_send({"staff-0001"}, "b"), token));
  const std::string group_key = key_of(post_json(sandbox, GROUP_SEND, group_send("cidSandboxGroup01", "c"), token));

  auto user_recall = [&](const Json& keys) {
    return body_of(post_json(sandbox, "/v1.0/robot/otoMessages/batchRecall",
                             {{"robotCode", "sandbox-client-id"}, {"processQueryKeys", keys}}, token));
  };
  auto group_recall = [&](const std::string& group, const Json& keys) {
    return body_of(post_json(sandbox, "/v1.0/robot/groupMessages/recall",
                             {{"robotCode", "sandbox-client-id"}, {"openConversationId", group}, {"processQueryKeys", keys}},
                             token));
  };
  auto first = user_recall({user_key, group_key});
  EXPECT_EQ(first["successResult"], Json::array({user_key}));
  EXPECT_TRUE(first["failedResult"].contains(group_key));
  EXPECT_TRUE(group_recall("cidSandboxGroup02", {group_key})["failedResult"].contains(group_key));
  EXPECT_EQ(group_recall("cidSandboxGroup01", {group_key})["successResult"], Json::array({group_key}));
  EXPECT_TRUE(user_recall({user_key})["failedResult"].contains(user_key)) << "recalled twice";

  EXPECT_EQ(sandbox.post_control("clock", R"({"advanceSeconds":86401})").status, 200);
  auto late = user_recall({old_key});
  EXPECT_EQ(late["successResult"], Json::array());
  EXPECT_EQ(late["failedResult"][old_key], "消息已超过24小时，无法撤回 (sent more than 24 hours ago)");

  EXPECT_EQ(post_json(sandbox, "/v1.0/robot/otoMessages/batchRecall", {{"robotCode", "sandbox-client-id"}, {"processQueryKeys", {old_key}}}, "bad")
                .status,
            400);
  EXPECT_EQ(post_json(sandbox, "/v1.0/robot/otoMessages/batchRecall", {{"robotCode", "sandbox-client-id"}, {"processQueryKeys", Json::array()}}, token)
                .status,
            400);
}

// A reaction names a message the sandbox pushed, in its own conversation, by one of DingTalk's own
// Chinese names; everything else is refused as DingTalk refuses it, an English name with a 500.
TEST(SandboxReactions, OnlyOnPushedMessagesByTheirChineseName) {
  SandboxProcess sandbox;
  const std::string token = fetch_token(sandbox);
  ASSERT_EQ(sandbox.post_control("stream/message", R"({"msgId":"m1","conversationId":"cidChat1","text":"hi"})").status, 200);
  const std::string thinking = "\xF0\x9F\xA4\x94\xE6\x80\x9D\xE8\x80\x83\xE4\xB8\xAD";
  const auto reaction = [&](const std::string& name) {
    return Json{{"robotCode", "sandbox-client-id"}, {"openMsgId", "m1"}, {"openConversationId", "cidChat1"},
                {"emotionType", 2}, {"emotionName", name},
                {"textEmotion", {{"emotionId", "2659900"}, {"emotionName", name}, {"text", name}, {"backgroundId", "im_bg_1"}}}};
  };
  const auto with = [&](const char* key, const Json& value) {
    Json body = reaction(thinking);
    if (value.is_null()) {
      body.erase(key);
    } else {
      body[key] = value;
    }
    return body;
  };
  const Json wrong_emotion_name = [&] {
    Json body = reaction(thinking);
    body["textEmotion"]["emotionName"] = "other";
    return body;
  }();
  const struct {
    const char* name;
    std::string path;
    Json body;
    std::string token;
    int status;
    std::string code;  // empty: accepted
  } cases[] = {
      {"no token", "/v1.0/robot/emotion/reply", reaction(thinking), "", 400, "InvalidAuthentication"},
      {"no robotCode", "/v1.0/robot/emotion/reply", with("robotCode", nullptr), token, 400, "MissingrobotCode"},
      {"another robot", "/v1.0/robot/emotion/reply", with("robotCode", "other-robot"), token, 400, "resource.not.found"},
      {"no openMsgId", "/v1.0/robot/emotion/reply", with("openMsgId", nullptr), token, 400, "MissingopenMsgId"},
      {"a number for openMsgId", "/v1.0/robot/emotion/reply", with("openMsgId", 7), token, 400, "InvalidParameter.openMsgId"},
      {"a message never pushed", "/v1.0/robot/emotion/reply", with("openMsgId", "m2"), token, 400, "resource.not.found"},
      {"another conversation", "/v1.0/robot/emotion/reply", with("openConversationId", "cidChat2"), token, 400,
       "InvalidParameter.openConversationId"},
      {"emotionType 1", "/v1.0/robot/emotion/reply", with("emotionType", 1), token, 400, "InvalidParameter.emotionType"},
      {"emotionType a string", "/v1.0/robot/emotion/reply", with("emotionType", "2"), token, 400,
       "InvalidParameter.emotionType"},
      {"no textEmotion", "/v1.0/robot/emotion/reply", with("textEmotion", nullptr), token, 400, "MissingtextEmotion"},
      {"textEmotion a string", "/v1.0/robot/emotion/reply", with("textEmotion", "x"), token, 400,
       "InvalidParameter.textEmotion"},
      {"textEmotion of another name", "/v1.0/robot/emotion/reply", wrong_emotion_name, token, 400,
       "InvalidParameter.textEmotion"},
      {"an English name", "/v1.0/robot/emotion/reply", reaction("Thinking"), token, 500, "systemError"},
      {"take back what is not on", "/v1.0/robot/emotion/recall", reaction(thinking), token, 400, "emotion.not.found"},
      {"put", "/v1.0/robot/emotion/reply", reaction(thinking), token, 200, ""},
      {"put again", "/v1.0/robot/emotion/reply", reaction(thinking), token, 200, ""},
      {"take back", "/v1.0/robot/emotion/recall", reaction(thinking), token, 200, ""},
      {"take back again", "/v1.0/robot/emotion/recall", reaction(thinking), token, 400, "emotion.not.found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post_json(sandbox, c.path, c.body, c.token);
    if (c.code.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(body_of(reply), (Json{{"result", true}}));
    } else {
      expect_refusal(reply, c.status, c.code);
    }
    if (std::string(c.name) == "put again") {
      EXPECT_EQ(body_of(sandbox.get_control("reactions"))["reactions"],
                (Json::array({{{"openMsgId", "m1"}, {"openConversationId", "cidChat1"}, {"emotionName", thinking}}})));
    }
  }
  EXPECT_EQ(body_of(sandbox.get_control("reactions"))["reactions"], Json::array());
  EXPECT_EQ(sandbox.request("GET", "/v1.0/robot/emotion/reply").status, 404);
  // A reset forgets the pushed messages with the reactions: none can be reacted to after it.
  ASSERT_EQ(sandbox.post_control("reset").status, 200);
  expect_refusal(post_json(sandbox, "/v1.0/robot/emotion/reply", reaction(thinking), fetch_token(sandbox)), 400,
                 "resource.not.found");
}

}  // namespace
