// Black-box tests of the sandbox's stream half (registration, WebSocket, pushes, acknowledgements,
// faults) and of its TLS option, with a small Beast client.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvel_test/temp_dir.hpp"
#include "sandbox_process.hpp"
#include "stream_client.hpp"

namespace {

using namespace dingtalk_sandbox::stream_client;
namespace http = beast::http;
using dingtalk_sandbox::testing::SandboxOptions;

constexpr const char* CARD_TOPIC = "/v1.0/card/instances/callback";

class StreamTest : public ::testing::Test {
 protected:
  // Registers and opens a stream connection.
  std::unique_ptr<PlainClient> connect(const std::string& topic = ROBOT_TOPIC) {
    auto client = std::make_unique<PlainClient>(io_);
    EXPECT_EQ(client->handshake(io_, sandbox_.port(), "/stream?ticket=" + register_ticket(sandbox_, topic)), 101u);
    return client;
  }
  Json control(const std::string& op, const Json& body = Json::object()) {
    auto reply = sandbox_.post_control(op, body.dump());
    EXPECT_EQ(reply.status, 200) << op << ": " << reply.body;
    return json_of(reply.body);
  }
  Json read_control(const std::string& op) { return json_of(sandbox_.get_control(op).body); }

  SandboxProcess sandbox_;
  net::io_context io_;
};

TEST_F(StreamTest, PushedRobotMessageArrivesAsCallbackFrameAndItsAckIsRecorded) {
  auto client = connect();
  ASSERT_TRUE(sandbox_.wait_for_connections(1));
  auto pushed = control("stream/message", {{"text", "hello robot"}, {"senderStaffId", "0420"}, {"senderNick", "Li"}});
  EXPECT_EQ(pushed["delivered"], Json{1});

  auto frame = json_of(client->read_ok(io_));
  EXPECT_EQ(frame["type"], "CALLBACK");
  EXPECT_EQ(frame["headers"]["topic"], ROBOT_TOPIC);
  EXPECT_EQ(frame["headers"]["messageId"], pushed["messageId"]);
  ASSERT_TRUE(frame["data"].is_string());
  auto message = json_of(frame["data"].get<std::string>());
  EXPECT_EQ(message["msgtype"], "text");
  EXPECT_EQ(message["text"]["content"], "hello robot");
  EXPECT_EQ(message["msgId"], pushed["msgId"]);
  EXPECT_EQ(message["senderStaffId"], "0420");
  EXPECT_EQ(message["senderNick"], "Li");
  EXPECT_EQ(message["conversationType"], "1");
  EXPECT_TRUE(message["createAt"].is_number_integer());

  client->write(ack(pushed["messageId"]));
  ASSERT_TRUE(sandbox_.wait_for_acks(1));
  auto acks = read_control("stream/acks")["acks"];
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["connection"], 1);
  EXPECT_EQ(acks[0]["messageId"], pushed["messageId"]);
  EXPECT_EQ(acks[0]["code"], 200);
  EXPECT_EQ(acks[0]["forPush"], "robot");
  EXPECT_EQ(acks[0]["text"], ack(pushed["messageId"]));

  auto pushes = read_control("stream/pushes")["pushes"];
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["msgId"], pushed["msgId"]);
}

TEST_F(StreamTest, MessageOverridesShapeThePayload) {
  auto client = connect();
  control("stream/message", {{"text", "in the group"}, {"conversationType", "2"}, {"conversationId", "cidAB"},
                             {"msgId", "m-1"}, {"createAt", "soon"}, {"messageId", "frame-1"}});
  auto frame = json_of(client->read_ok(io_));
  EXPECT_EQ(frame["headers"]["messageId"], "frame-1");
  auto message = json_of(frame["data"].get<std::string>());
  EXPECT_EQ(message["conversationType"], "2");
  EXPECT_EQ(message["conversationId"], "cidAB");
  EXPECT_EQ(message["msgId"], "m-1");
  EXPECT_EQ(message["createAt"], "soon");

  control("stream/message", {{"data", "not json"}});
  EXPECT_EQ(json_of(client->read_ok(io_))["data"], "not json");

  // A group message that does not mention the robot never reaches it.
  EXPECT_EQ(control("stream/message", {{"conversationType", "2"}, {"isInAtList", false}})["delivered"], Json::array());
  EXPECT_EQ(control("stream/message", {{"conversationType", "2"}})["delivered"], Json{1});
  EXPECT_EQ(json_of(json_of(client->read_ok(io_))["data"].get<std::string>())["isInAtList"], true);
}

TEST_F(StreamTest, TicketsAreOneTimeAndChecked) {
  const auto ticket = register_ticket(sandbox_);
  PlainClient first(io_), second(io_), unknown(io_), missing(io_), elsewhere(io_);
  EXPECT_EQ(first.handshake(io_, sandbox_.port(), "/stream?ticket=" + ticket), 101u);
  EXPECT_EQ(second.handshake(io_, sandbox_.port(), "/stream?ticket=" + ticket), 401u);
  EXPECT_EQ(unknown.handshake(io_, sandbox_.port(), "/stream?ticket=abc"), 401u);
  EXPECT_EQ(missing.handshake(io_, sandbox_.port(), "/stream"), 400u);
  EXPECT_EQ(elsewhere.handshake(io_, sandbox_.port(), "/connect?ticket=" + register_ticket(sandbox_)), 404u);

  auto requests = read_control("requests?path=/stream")["requests"];
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["status"], 101);
  EXPECT_EQ(requests[1]["status"], 401);
}

TEST_F(StreamTest, RobotMessagesGoOnlyToSubscribersOfTheRobotTopic) {
  auto robot = connect();
  auto other = connect("/v1.0/card/instances/callback");
  ASSERT_TRUE(sandbox_.wait_for_connections(2));
  EXPECT_EQ(control("stream/message", {{"text", "x"}})["delivered"], Json{1});
  EXPECT_EQ(control("stream/frame", {{"text", "raw"}})["delivered"], (Json{1, 2}));
  EXPECT_EQ(control("stream/frame", {{"text", "only two"}, {"connection", 2}})["delivered"], Json{2});
  EXPECT_EQ(other->read_ok(io_), "raw");
  EXPECT_EQ(other->read_ok(io_), "only two");
}

TEST_F(StreamTest, SystemFramesAndRawFrames) {
  auto client = connect();
  auto ping = control("stream/ping", {{"data", R"({"opaque":"42"})"}});
  auto frame = json_of(client->read_ok(io_));
  EXPECT_EQ(frame["type"], "SYSTEM");
  EXPECT_EQ(frame["headers"]["topic"], "ping");
  EXPECT_EQ(frame["headers"]["messageId"], ping["messageId"]);
  EXPECT_EQ(frame["data"], R"({"opaque":"42"})");
  client->write(ack(ping["messageId"], 200, R"({"opaque":"42"})"));

  control("stream/disconnect", {{"reason", "rotation"}});
  frame = json_of(client->read_ok(io_));
  EXPECT_EQ(frame["type"], "SYSTEM");
  EXPECT_EQ(frame["headers"]["topic"], "disconnect");
  EXPECT_EQ(json_of(frame["data"].get<std::string>())["reason"], "rotation");

  control("stream/frame", {{"text", "hello"}});
  EXPECT_EQ(client->read_ok(io_), "hello");
  control("stream/frame", {{"frame", {{"type", "CALLBACK"}, {"headers", {{"topic", "/other"}}}}}});
  EXPECT_EQ(json_of(client->read_ok(io_))["headers"]["topic"], "/other");

  client->write("not json at all");
  ASSERT_TRUE(sandbox_.wait_for_acks(2));
  auto acks = read_control("stream/acks")["acks"];
  EXPECT_EQ(acks[0]["forPush"], "ping");
  EXPECT_EQ(acks[0]["json"]["data"], R"({"opaque":"42"})");
  EXPECT_TRUE(acks[1]["json"].is_null());
  EXPECT_TRUE(acks[1]["messageId"].is_null());
}

TEST_F(StreamTest, WebSocketPingsAreAnsweredBothWays) {
  auto client = connect();
  client->ws().ping("probe");
  ASSERT_TRUE(sandbox_.wait_for("stream/connections", [](const std::string& body) {
    return Json::parse(body)["connections"][0]["pings"] == 1;
  }));
  control("stream/frame", {{"text", "after the ping"}});
  EXPECT_EQ(client->read_ok(io_), "after the ping");
  EXPECT_EQ(client->pongs(), std::vector<std::string>{"probe"});

  control("stream/ws-ping", {{"payload", "server"}});
  control("stream/frame", {{"text", "after the server ping"}});
  EXPECT_EQ(client->read_ok(io_), "after the server ping");  // the client answered the ping while reading
  EXPECT_TRUE(sandbox_.wait_for("stream/connections", [](const std::string& body) {
    return Json::parse(body)["connections"][0]["pongs"] == 1;
  }));
}

TEST_F(StreamTest, CloseDropsTheSocketOrSendsACloseMessage) {
  auto dropped = connect();
  auto closed = connect();
  ASSERT_TRUE(sandbox_.wait_for_connections(2));
  control("stream/close", {{"connection", 1}});
  beast::error_code ec;
  EXPECT_FALSE(dropped->read(io_, ec).has_value());
  EXPECT_NE(ec, websocket::error::closed);
  EXPECT_NE(ec, net::error::timed_out);

  control("stream/close", {{"how", "close-frame"}, {"reason", "bye"}});
  EXPECT_FALSE(closed->read(io_, ec).has_value());
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(closed->ws().reason().code, websocket::close_code::normal);
  EXPECT_TRUE(sandbox_.wait_for("stream/connections", [](const std::string& body) {
    return Json::parse(body)["open"] == 0;
  }));
  auto connections = read_control("stream/connections")["connections"];
  EXPECT_EQ(connections[0]["state"], "closed");
  EXPECT_EQ(connections[1]["state"], "closed");
}

// As DingTalk does, a robot message goes to one of the app's connections, chosen at random.
TEST_F(StreamTest, EachRobotMessageGoesToOneConnectionAtRandom) {
  auto first = connect();
  auto second = connect();
  ASSERT_TRUE(sandbox_.wait_for_connections(2));
  std::map<std::uint64_t, int> per_connection;
  for (int n = 0; n < 64; ++n) {
    auto delivered = control("stream/message", {{"text", "x"}})["delivered"];
    ASSERT_EQ(delivered.size(), 1u) << delivered;
    ++per_connection[delivered[0].get<std::uint64_t>()];
  }
  EXPECT_EQ(per_connection.size(), 2u);
  EXPECT_EQ(control("stream/burst", {{"count", 64}})["delivered"], (Json{1, 2}));
}

// A held burst is built in full and leaves only on stream/release, with what was queued behind it.
TEST_F(StreamTest, AHeldBurstLeavesOnlyWhenReleased) {
  auto client = connect();
  ASSERT_TRUE(sandbox_.wait_for_connections(1));
  EXPECT_EQ(control("stream/burst", {{"count", 3}, {"prefix", "held-"}, {"hold", true}})["delivered"], Json{1});
  auto after = control("stream/message", {{"text", "after"}});
  // A round trip more, by which time a frame that was not held would have reached the client.
  (void)read_control("stream/connections");
  int waiting = -1;
  ASSERT_EQ(ioctl(client->native_handle(), FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(control("stream/release", Json::object())["released"], Json{1});
  for (const char* id : {"held-0", "held-1", "held-2"}) {
    EXPECT_EQ(json_of(client->read_ok(io_))["headers"]["messageId"], id);
  }
  EXPECT_EQ(json_of(client->read_ok(io_))["headers"]["messageId"], after["messageId"]);
  const auto refused = sandbox_.post_control("stream/burst", R"({"count":1,"hold":"yes"})");
  EXPECT_EQ(refused.status, 400) << refused.body;
}

// As DingTalk does, a robot frame whose connection closed without answering it is pushed again,
// the same frame, to an open connection, or else to the next one that opens; an answered one never is.
TEST_F(StreamTest, UnansweredRobotFramesArePushedAgainWhenTheirConnectionCloses) {
  auto first = connect();
  ASSERT_TRUE(sandbox_.wait_for_connections(1));
  auto answered = control("stream/message", {{"text", "answered"}});
  auto unanswered = control("stream/message", {{"text", "unanswered"}});
  ASSERT_EQ(json_of(first->read_ok(io_))["headers"]["messageId"], answered["messageId"]);
  first->write(ack(answered["messageId"]));
  ASSERT_TRUE(sandbox_.wait_for_acks(1));
  EXPECT_EQ(read_control("stream/connections")["connections"][0]["unanswered"], 1);
  const std::string frame = read_control("stream/pushes")["pushes"][1]["text"];

  first.reset();
  ASSERT_TRUE(sandbox_.wait_for("stream/connections", [](const std::string& body) {
    return Json::parse(body)["open"] == 0;
  }));
  auto second = connect();
  EXPECT_EQ(second->read_ok(io_), frame);

  auto third = connect();
  ASSERT_TRUE(sandbox_.wait_for_connections(2));
  control("stream/close", {{"connection", 2}});
  EXPECT_EQ(third->read_ok(io_), frame);
  third->write(ack(unanswered["messageId"]));
  ASSERT_TRUE(sandbox_.wait_for_acks(2));
  auto connections = read_control("stream/connections")["connections"];
  EXPECT_EQ(connections[1]["redelivered"], 1);
  EXPECT_EQ(connections[2]["redelivered"], 1);
  EXPECT_EQ(connections[2]["unanswered"], 0);
}

// A tap on a card's button comes as DingTalk sends it: a CALLBACK frame on the card callback topic,
// to a connection subscribed to it, pushed again elsewhere while unanswered; only a button the card
// shows, tapped by someone who sees it, on a card delivered for Stream Mode callbacks.
TEST_F(StreamTest, ACardTapIsACallbackFrameOnTheCardTopic) {
  const std::string token = json_of(sandbox_.request("POST", "/v1.0/oauth2/accessToken",
                                                     R"({"appKey":"sandbox-client-id","appSecret":"sandbox-client-secret"})",
                                                     {{"Content-Type", "application/json"}})
                                        .body)["accessToken"];
  const auto deliver = [&](const std::string& id, const std::string& template_id, bool streams) {
    Json body{{"cardTemplateId", template_id},
              {"outTrackId", id},
              {"cardData", {{"cardParamMap", {{"question", "Deploy?"}, {"choices", R"(["Yes","No"])"}}}}},
              {"openSpaceId", "dtv1.card//IM_ROBOT.staff-0001"},
              {"imRobotOpenSpaceModel", Json::object()},
              {"imRobotOpenDeliverModel", {{"robotCode", "sandbox-client-id"}, {"spaceType", "IM_ROBOT"}}}};
    if (streams) body["callbackType"] = "STREAM";
    const auto reply = sandbox_.request("POST", "/v1.0/card/instances/createAndDeliver", body.dump(),
                                        {{"Content-Type", "application/json"}, {"x-acs-dingtalk-access-token", token}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  };
  deliver("q1", "sandbox.question.schema", true);
  deliver("quiet", "sandbox.question.schema", false);
  deliver("ai", "sandbox.ai-card.schema", true);
  const struct {
    const char* name;
    Json body;
  } refused[] = {
      {"an unknown card", {{"outTrackId", "nobody"}, {"userId", "staff-0001"}, {"button", "Yes"}}},
      {"a card without Stream Mode callbacks", {{"outTrackId", "quiet"}, {"userId", "staff-0001"}, {"button", "Yes"}}},
      {"a button the card does not show", {{"outTrackId", "q1"}, {"userId", "staff-0001"}, {"button", "Maybe"}}},
      {"someone who does not see the card", {{"outTrackId", "q1"}, {"userId", "staff-0002"}, {"button", "Yes"}}},
      {"an unknown person", {{"outTrackId", "q1"}, {"userId", "stranger"}, {"button", "Yes"}}},
      {"no button", {{"outTrackId", "q1"}, {"userId", "staff-0001"}}},
      {"the AI card's other buttons", {{"outTrackId", "ai"}, {"userId", "staff-0001"}, {"button", "Yes"}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_GE(sandbox_.post_control("stream/card-tap", c.body.dump()).status, 400u);
  }

  auto robot_only = connect();
  auto first = connect(CARD_TOPIC);
  ASSERT_TRUE(sandbox_.wait_for_connections(2));
  auto tap = control("stream/card-tap", {{"outTrackId", "q1"}, {"userId", "staff-0001"}, {"button", "No"}});
  EXPECT_EQ(tap["delivered"], Json{2});
  const std::string text = first->read_ok(io_);
  auto frame = json_of(text);
  EXPECT_EQ(frame["type"], "CALLBACK");
  EXPECT_EQ(frame["headers"]["topic"], CARD_TOPIC);
  EXPECT_EQ(frame["headers"]["messageId"], tap["messageId"]);
  auto data = json_of(frame["data"]);
  EXPECT_EQ(data["outTrackId"], "q1");
  EXPECT_EQ(data["userId"], "staff-0001");
  EXPECT_EQ(json_of(data["content"]),
            (Json{{"cardPrivateData", {{"actionIds", {"choice"}}, {"params", {{"index", "2"}}}}}}));
  EXPECT_EQ(control("stream/card-tap", {{"outTrackId", "ai"}, {"userId", "staff-0001"}, {"button", "stop"}})["delivered"],
            Json{2});

  first.reset();
  auto second = connect(CARD_TOPIC);
  EXPECT_EQ(second->read_ok(io_), text) << "pushed again to the other connection subscribed to the card topic";
}

// A test of several clients can close one by its place among the open connections, and keep new
// ones out for a while or until told.
TEST_F(StreamTest, CloseOneByIndexAndRefuseNewConnections) {
  auto first = connect();
  auto second = connect();
  ASSERT_TRUE(sandbox_.wait_for_connections(2));
  EXPECT_EQ(control("stream/close", {{"index", 0}})["delivered"], Json{1});
  ASSERT_TRUE(sandbox_.wait_for("stream/connections", [](const std::string& body) {
    return Json::parse(body)["open"] == 1;
  }));
  auto beyond = sandbox_.post_control("stream/close", R"({"index":1})");
  EXPECT_EQ(beyond.status, 400u);
  EXPECT_EQ(json_of(beyond.body)["message"], "\"index\" must be a whole number below the 1 open connection(s)");

  EXPECT_EQ(control("stream/refuse")["refusing"], true);
  PlainClient refused(io_);
  EXPECT_EQ(refused.handshake(io_, sandbox_.port(), "/stream?ticket=" + register_ticket(sandbox_)), 503u);
  EXPECT_EQ(read_control("stream/connections")["refusing"], true);
  EXPECT_EQ(control("stream/admit")["refusing"], false);
  auto admitted = connect();
  ASSERT_TRUE(sandbox_.wait_for_connections(2));

  EXPECT_EQ(control("stream/refuse", {{"seconds", 0}})["refusing"], false);
  EXPECT_EQ(control("stream/refuse", {{"seconds", 3600}})["refusing"], true);
  EXPECT_EQ(sandbox_.post_control("stream/refuse", R"({"seconds":-1})").status, 400u);
  control("reset");
  EXPECT_EQ(read_control("stream/connections")["refusing"], false);
}

TEST_F(StreamTest, SilenceKeepsTheSocketOpenWithoutAnyAnswer) {
  auto client = connect();
  ASSERT_TRUE(sandbox_.wait_for_connections(1));
  control("stream/silence");
  EXPECT_EQ(read_control("stream/connections")["connections"][0]["state"], "silent");
  EXPECT_EQ(control("stream/frame", {{"text", "never sent"}})["delivered"], Json::array());
  client->ws().ping("anyone?");

  pollfd fd{client->native_handle(), POLLIN, 0};
  EXPECT_EQ(poll(&fd, 1, 300), 0) << "the silent sandbox answered or closed";

  control("stream/close");
  ASSERT_EQ(poll(&fd, 1, 5000), 1);
  char byte;
  // The end of the stream, nothing else: a FIN, or a reset because the ping was never read.
  const auto got = recv(fd.fd, &byte, 1, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << errno;
}

TEST_F(StreamTest, ScriptedRefusalsOfRegistrationAndUpgrade) {
  for (int status : {401, 500}) {
    sandbox_.post_control("script", Json{{"path", GATEWAY}, {"status", status}, {"body", {{"code", "x"}, {"message", "y"}}}}.dump());
    auto reply = sandbox_.request("POST", GATEWAY, gateway_request().dump(), {{"Content-Type", "application/json"}});
    EXPECT_EQ(reply.status, status);
  }
  sandbox_.post_control("script", Json{{"path", GATEWAY}, {"status", 200}, {"body", "not json"}}.dump());
  EXPECT_EQ(sandbox_.request("POST", GATEWAY, gateway_request().dump(), {{"Content-Type", "application/json"}}).body,
            "not json");

  sandbox_.post_control("script", Json{{"path", "/stream"}, {"status", 503}, {"body", "busy"}}.dump());
  PlainClient refused(io_);
  EXPECT_EQ(refused.handshake(io_, sandbox_.port(), "/stream?ticket=" + register_ticket(sandbox_)), 503u);

  sandbox_.post_control("script", Json{{"path", "/stream"}, {"drop", true}}.dump());
  PlainClient dropped(io_);
  EXPECT_EQ(dropped.handshake(io_, sandbox_.port(), "/stream?ticket=" + register_ticket(sandbox_)), 0u);
  // The scripts were used up: a fresh ticket opens a socket again.
  PlainClient opened(io_);
  EXPECT_EQ(opened.handshake(io_, sandbox_.port(), "/stream?ticket=" + register_ticket(sandbox_)), 101u);
}

// ---------------------------------------------------------------------------------------------
// TLS

class TlsTest : public ::testing::Test {
 protected:
  TlsTest() : files_(dingtalk_sandbox::testing::make_test_certificate(dir_.path())), sandbox_(options(files_)) {
    tls_.load_verify_file(files_.ca_cert.string());
    tls_.set_verify_mode(ssl::verify_peer);
  }
  static SandboxOptions options(const dingtalk_sandbox::testing::TestCertificate& files) {
    SandboxOptions o;
    o.tls_cert = files.cert;
    o.tls_key = files.key;
    return o;
  }
  // An HTTPS POST that verifies the sandbox's certificate for 127.0.0.1.
  http::response<http::string_body> https_post(const std::string& target, const std::string& body) {
    ssl::stream<tcp::socket> stream(io_, tls_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
    tcp::resolver resolver(io_);
    net::connect(stream.next_layer(), resolver.resolve("127.0.0.1", std::to_string(sandbox_.port())));
    stream.handshake(ssl::stream_base::client);
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response;
  }

  corvel_test::TempDir dir_;
  dingtalk_sandbox::testing::TestCertificate files_;
  SandboxProcess sandbox_;
  net::io_context io_;
  ssl::context tls_{ssl::context::tls_client};
};

TEST_F(TlsTest, ServesHttpsAndWssWithTheGivenCertificate) {
  EXPECT_EQ(sandbox_.base_url(), "https://127.0.0.1:" + std::to_string(sandbox_.port()));
  auto token = https_post("/v1.0/oauth2/accessToken", R"({"appKey":"sandbox-client-id","appSecret":"sandbox-client-secret"})");
  ASSERT_EQ(token.result_int(), 200u) << token.body();
  EXPECT_EQ(json_of(token.body())["expireIn"], 7200);

  auto registration = https_post(GATEWAY, gateway_request().dump());
  ASSERT_EQ(registration.result_int(), 200u) << registration.body();
  auto answer = json_of(registration.body());
  EXPECT_EQ(answer["endpoint"], "wss://127.0.0.1:" + std::to_string(sandbox_.port()) + "/stream");

  Client<ssl::stream<tcp::socket>> client(io_, tls_);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client.ws().next_layer().native_handle()), "127.0.0.1");
  ASSERT_EQ(client.handshake(io_, sandbox_.port(), "/stream?ticket=" + answer["ticket"].get<std::string>()), 101u);
  auto pushed = json_of(sandbox_.post_control("stream/message", R"({"text":"over tls"})").body);
  auto frame = json_of(client.read_ok(io_));
  EXPECT_EQ(json_of(frame["data"].get<std::string>())["text"]["content"], "over tls");
  client.write(ack(pushed["messageId"]));
  EXPECT_TRUE(sandbox_.wait_for_acks(1));
}

TEST_F(TlsTest, PlainHttpReachesOnlyTheControlInterface) {
  auto health = json_of(sandbox_.get_control("health").body);
  EXPECT_EQ(health["tls"], true);
  auto plain = sandbox_.request("POST", "/v1.0/oauth2/accessToken",
                                R"({"appKey":"sandbox-client-id","appSecret":"sandbox-client-secret"})",
                                {{"Content-Type", "application/json"}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_NE(plain.body.find("The plain HTTP request was sent to HTTPS port"), std::string::npos);
}

TEST_F(TlsTest, AClientThatDoesNotTrustTheCaIsRefused) {
  ssl::context untrusting{ssl::context::tls_client};
  untrusting.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket> stream(io_, untrusting);
  tcp::resolver resolver(io_);
  net::connect(stream.next_layer(), resolver.resolve("127.0.0.1", std::to_string(sandbox_.port())));
  beast::error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
  EXPECT_TRUE(ec);
}

}  // namespace
