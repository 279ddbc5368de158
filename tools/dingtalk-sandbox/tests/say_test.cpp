// `dingtalk-sandbox say` run as a process against a running sandbox, with and without a stream
// client that acknowledges.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvel_test/process.hpp"
#include "corvel_test/temp_dir.hpp"
#include "sandbox_process.hpp"
#include "stream_client.hpp"

namespace {

using namespace dingtalk_sandbox::stream_client;

// Expected on standard error after every argument error. The comparison is exact, so a changed
// option or a changed line break in the program's usage text needs the same change here.
constexpr const char* SAY_USAGE_LINE =
    "usage: dingtalk-sandbox say [--base URL] --from STAFFID [--nick N] [--group CID] TEXT\n";

// Only describes the run; corvel_test::run or corvel_test::Child starts it. Callers list what
// follows the subcommand, so {"--from", "staff-0001", "hello"} runs as: say --from staff-0001
// hello.
corvel_test::Invocation say(std::vector<std::string> args, std::map<std::string, std::string> env) {
  args.insert(args.begin(), "say");
  return {corvel_test::built_program("dingtalk-sandbox"), std::move(args), std::move(env), std::nullopt};
}

// Every test gets a fresh fixture and so its own sandbox process, which is why connection numbers
// and the list of pushes start anew and can be checked exactly. Stream clients are locals of the
// test body, so they are gone before the io_context they run on.
class SayTest : public ::testing::Test {
 protected:
  // Gives the sandbox's address through the environment, so that most tests can leave out --base.
  // A test of --base itself passes an empty map instead.
  std::map<std::string, std::string> env() const { return {{"CORVEL_DINGTALK_API_BASE", sandbox_.base_url()}}; }

  // The robot message of the next frame the client gets, after acknowledging the frame.
  Json read_and_acknowledge(PlainClient& client) {
    // Two layers of JSON: the frame is an object whose "data" is a string that holds the message
    // as JSON text, so it is parsed a second time before returning.
    auto frame = json_of(client.read_ok(io_));
    // The acknowledgement must carry the id from the frame's own headers. It has to go out before
    // the caller waits for the child, since `say` prints its id and ends well only after it.
    client.write(ack(frame["headers"].value("messageId", "")));
    return json_of(frame.value("data", "{}"));
  }

  SandboxProcess sandbox_;
  net::io_context io_;
};

TEST_F(SayTest, AnAcknowledgedMessagePrintsItsMsgId) {
  PlainClient client(io_);
  ASSERT_EQ(client.handshake(io_, sandbox_.port(), "/stream?ticket=" + register_ticket(sandbox_)), 101u);
  // The handshake has only told the client that its socket is open. Waiting until the sandbox
  // counts the connection keeps `say` from starting too early and failing for want of a stream
  // client.
  ASSERT_TRUE(sandbox_.wait_for_connections(1));

  // Started as a Child and not with run(), because the test has to read and acknowledge the frame
  // while `say` is still running; run() would give the outcome only after the program had ended.
  corvel_test::Child child(say({"--from", "staff-0001", "--nick", "Ann (operator)", "please deploy"}, env()));
  auto message = read_and_acknowledge(client);
  auto outcome = child.wait();

  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(message["text"]["content"], "please deploy");
  EXPECT_EQ(message["senderStaffId"], "staff-0001");
  EXPECT_EQ(message["senderNick"], "Ann (operator)");
  // Without --group the message is of conversation type "1"; the group test below expects "2".
  EXPECT_EQ(message["conversationType"], "1");
  // For a message the printed id is the msgId inside the payload, not the messageId of the frame
  // around it. A tap prints the other one.
  EXPECT_EQ(outcome.out, message["msgId"].get<std::string>() + "\n");
  auto pushes = json_of(sandbox_.get_control("stream/pushes").body)["pushes"];
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["msgId"], message["msgId"]);
  // "delivered" lists the numbers of the connections that got the push. Json{1} is the array [1],
  // not the number 1.
  EXPECT_EQ(pushes[0]["delivered"], Json{1});
}

TEST_F(SayTest, ARichTextCarriesItsTextAndAPictureTheSandboxServes) {
  PlainClient client(io_);
  ASSERT_EQ(client.handshake(io_, sandbox_.port(), "/stream?ticket=" + register_ticket(sandbox_)), 101u);
  ASSERT_TRUE(sandbox_.wait_for_connections(1));
  corvel_test::TempDir dir;
  // The length is given because a zero byte is among the data: all 10 bytes are kept, where a
  // plain C string would end after 8.
  const std::string bytes("\x89PNG\r\n\x1a\n\x00\xff", 10);
  corvel_test::write_file(dir / "shot.png", bytes);

  corvel_test::Child child(say({"--from", "staff-0001", "--rich", "see this", "--picture", (dir / "shot.png").string()}, env()));
  auto message = read_and_acknowledge(client);
  auto outcome = child.wait();

  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(message["msgtype"], "richText");
  const Json parts = message["content"]["richText"];
  ASSERT_EQ(parts.size(), 2u) << message.dump();
  // The inner braces make an object of one pair, {"text": "see this"}. The parentheses keep the
  // macro from splitting its arguments at the comma, which braces alone do not prevent.
  EXPECT_EQ(parts[0], (Json{{"text", "see this"}}));
  EXPECT_EQ(parts[1]["type"], "picture");
  const std::string token = json_of(sandbox_.request("POST", "/v1.0/oauth2/accessToken",
                                                     R"({"appKey":"sandbox-client-id","appSecret":"sandbox-client-secret"})",
                                                     {{"Content-Type", "application/json"}})
                                        .body)["accessToken"];
  // The message holds only a download code. Fetching the picture takes two steps: the code and an
  // access token are exchanged for a URL, and the URL is then read.
  auto url = sandbox_.request("POST", "/v1.0/robot/messageFiles/download",
                              Json{{"downloadCode", parts[1]["downloadCode"]}, {"robotCode", "sandbox-client-id"}}.dump(),
                              {{"Content-Type", "application/json"}, {"x-acs-dingtalk-access-token", token}});
  ASSERT_EQ(url.status, 200) << url.body;
  // The answer holds a full URL while request() is given a path, so as many characters as the base
  // URL has are cut from the front. This relies on the URL beginning with exactly that base.
  auto served = sandbox_.request("GET", json_of(url.body)["downloadUrl"].get<std::string>().substr(sandbox_.base_url().size()));
  EXPECT_EQ(served.body, bytes);
  EXPECT_EQ(served.headers["content-type"], "image/png");
}

TEST_F(SayTest, AGroupMessageMentionsTheRobot) {
  PlainClient client(io_);
  ASSERT_EQ(client.handshake(io_, sandbox_.port(), "/stream?ticket=" + register_ticket(sandbox_)), 101u);
  ASSERT_TRUE(sandbox_.wait_for_connections(1));

  // The environment is empty, so --base alone must lead to the sandbox. The arguments also cover
  // the --from=VALUE spelling and "--", after which "-1 from me" is taken as TEXT although it
  // begins with a dash.
  corvel_test::Child child(
      say({"--base", sandbox_.base_url(), "--from=staff-0002", "--group", "cidSandboxGroup01", "--", "-1 from me"}, {}));
  auto message = read_and_acknowledge(client);
  auto outcome = child.wait();

  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(message["text"]["content"], "-1 from me");
  EXPECT_EQ(message["senderStaffId"], "staff-0002");
  EXPECT_EQ(message["conversationType"], "2");
  EXPECT_EQ(message["conversationId"], "cidSandboxGroup01");
  // The text names nobody, so the mention comes from writing to the group and not from an "@" in
  // the text.
  EXPECT_EQ(message["isInAtList"], true);
}

TEST_F(SayTest, WithoutAStreamClientItFailsAtOnce) {
  // No frame will arrive to be acknowledged, so a plain run() is enough here.
  auto outcome = corvel_test::run(say({"--from", "staff-0001", "hello"}, env()));
  // Status 1 stands for a message that could not be delivered or was refused; bad arguments end
  // with 2.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dingtalk-sandbox: no stream client is connected\n");
}

TEST_F(SayTest, ATapOnACardButtonPrintsItsFrameIdOnceAcknowledged) {
  const std::string token = json_of(sandbox_.request("POST", "/v1.0/oauth2/accessToken",
                                                     R"({"appKey":"sandbox-client-id","appSecret":"sandbox-client-secret"})",
                                                     {{"Content-Type", "application/json"}})
                                        .body)["accessToken"];
  // The card goes to the space of staff-0002, which decides who may tap it further down. "choices"
  // is a JSON array written as a string, because the card's parameters are passed as text.
  const Json card{{"cardTemplateId", "sandbox.question.schema"},
                  {"outTrackId", "q1"},
                  {"callbackType", "STREAM"},
                  {"cardData", {{"cardParamMap", {{"question", "Deploy?"}, {"choices", R"(["Yes","No"])"}}}}},
                  {"openSpaceId", "dtv1.card//IM_ROBOT.staff-0002"},
                  {"imRobotOpenSpaceModel", Json::object()},
                  {"imRobotOpenDeliverModel", {{"robotCode", "sandbox-client-id"}, {"spaceType", "IM_ROBOT"}}}};
  ASSERT_EQ(sandbox_.request("POST", "/v1.0/card/instances/createAndDeliver", card.dump(),
                             {{"Content-Type", "application/json"}, {"x-acs-dingtalk-access-token", token}})
                .status,
            200);
  PlainClient client(io_);
  // The ticket is registered for the card callback topic. A connection subscribed to robot
  // messages only would not be given the tap.
  ASSERT_EQ(client.handshake(io_, sandbox_.port(),
                             "/stream?ticket=" + register_ticket(sandbox_, "/v1.0/card/instances/callback")),
            101u);
  ASSERT_TRUE(sandbox_.wait_for_connections(1));

  corvel_test::Child child(say({"--tap", "q1", "--as", "staff-0002", "Yes"}, env()));
  // The helper serves for taps too, since their "data" is JSON text as well. What it returns here
  // is the tap and not a robot message.
  auto tap = read_and_acknowledge(client);
  auto outcome = child.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(tap["userId"], "staff-0002");
  // The button is reported by its place, counted from 1 and written as a string: "Yes" comes first
  // in ["Yes","No"] and gives "1". "content" is JSON text once more and needs its own parse.
  EXPECT_EQ(json_of(tap["content"])["cardPrivateData"]["params"]["index"], "1");
  auto pushes = json_of(sandbox_.get_control("stream/pushes").body)["pushes"];
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(outcome.out, pushes[0]["messageId"].get<std::string>() + "\n");

  // The same card and button, but tapped by staff-0001, to whom the card was not delivered. The
  // sandbox's 400 becomes exit status 1.
  auto refused = corvel_test::run(say({"--tap", "q1", "--as", "staff-0001", "Yes"}, env()));
  EXPECT_EQ(refused.status, 1);
  // rfind with position 0 can match only at the very start, so this checks a prefix; the rest of
  // the message is left open.
  EXPECT_EQ(refused.err.rfind("dingtalk-sandbox: the sandbox refused the tap: 400 ", 0), 0u) << refused.err;
}

TEST_F(SayTest, BadArgumentsAreUsageErrors) {
  // With with_base false, neither the environment nor an argument names a sandbox. In the last
  // case the environment does hold a good address, yet the error is about the --base value, which
  // shows that the option wins over the variable.
  const struct {
    std::vector<std::string> args;
    bool with_base;
    std::string error;
  } cases[] = {
      {{"hello"}, true, "--from is required"},
      {{"--from", "staff-0001", "hello"}, false, "no sandbox: give --base or set CORVEL_DINGTALK_API_BASE"},
      {{"--from", "staff-0001"}, true, "TEXT is missing"},
      {{"--from", "staff-0001", "two", "texts"}, true, "one TEXT only (quote it)"},
      {{"--from", "staff-0001", "--nick"}, true, "--nick needs a value"},
      {{"--from", "staff-0001", "--room", "x", "hello"}, true, "unknown argument --room"},
      {{"--from", "staff-0001", "--rich", "look"}, true, "--rich needs --picture"},
      {{"--from", "staff-0001", "--voice", "hi", "hello"}, true, "one of TEXT, --picture, --file, --voice, --rich at a time"},
      {{"--tap", "card-1", "Yes"}, true, "--tap and --as go together"},
      {{"--tap", "card-1", "--as", "staff-0001"}, true, "BUTTON is missing"},
      {{"--tap", "card-1", "--as", "staff-0001", "--from", "staff-0001", "Yes"}, true, "--tap takes only --as and BUTTON"},
      {{"--tap", "card-1", "--as", "staff-0001", "--robot", "ops-id", "Yes"}, true, "--tap takes only --as and BUTTON"},
      {{"--from", "staff-0001", "--robot", "", "hello"}, true, "--robot needs a value"},
      {{"--base", "127.0.0.1:1", "--from", "staff-0001", "hello"}, true,
       "base URL \"127.0.0.1:1\" does not start with http:// or https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto outcome = corvel_test::run(say(c.args, c.with_base ? env() : std::map<std::string, std::string>{}));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    // Compared in full, so nothing else may be printed before the error or after the usage line.
    EXPECT_EQ(outcome.err, "dingtalk-sandbox: say: " + c.error + "\n" + SAY_USAGE_LINE);
  }
}

// --robot writes to another app's robot, in a group mentioning that robot only; --external writes
// as the member of the other organisation who has that staff id.
TEST(SayRobotsTest, ToTheRobotOfAnotherAppFromAnExternalMember) {
  dingtalk_sandbox::testing::SandboxOptions options;
  // Adds a second app, given as id, secret and corporation id joined by colons, and makes
  // staff-0001 the one staff id that also belongs to an external member. Both refusals at the end
  // depend on this list.
  options.extra_args = {"--app", "ops-id:ops-secret:dingsandboxcorp", "--external-staff-ids", "staff-0001"};
  SandboxProcess sandbox(options);
  net::io_context io;
  // Both clients subscribe to the robot topic but under different apps, so only the app can decide
  // which one gets the message. The home client opens first and is connection 1; the other is
  // connection 2.
  PlainClient home(io), ops(io);
  ASSERT_EQ(home.handshake(io, sandbox.port(), "/stream?ticket=" + register_ticket(sandbox)), 101u);
  ASSERT_EQ(ops.handshake(io, sandbox.port(), "/stream?ticket=" + register_ticket(sandbox, ROBOT_TOPIC, {"ops-id", "ops-secret"})), 101u);
  ASSERT_TRUE(sandbox.wait_for_connections(2));
  const std::map<std::string, std::string> env{{"CORVEL_DINGTALK_API_BASE", sandbox.base_url()}};

  corvel_test::Child child(say({"--robot", "ops-id", "--group", "cidSandboxGroup01", "--from", "staff-0001", "--external", "@ops status?"}, env));
  // Read from the second app's client. If the message had gone to the home client, this read would
  // time out and fail the test.
  const Json frame = json_of(ops.read_ok(io));
  ops.write(ack(frame["headers"].value("messageId", "")));
  auto outcome = child.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const Json message = json_of(frame.value("data", "{}"));
  EXPECT_EQ(outcome.out, message["msgId"].get<std::string>() + "\n");
  EXPECT_EQ(message["robotCode"], "ops-id");
  EXPECT_EQ(message["isInAtList"], true);
  EXPECT_EQ(message["senderStaffId"], "staff-0001");
  EXPECT_EQ(message["senderCorpId"], "dingsandboxexternalcorp");
  EXPECT_EQ(message["chatbotCorpId"], "dingsandboxcorp");
  EXPECT_EQ(json_of(sandbox.get_control("stream/pushes").body)["pushes"][0]["delivered"], Json{2});

  // Nobody answers to the robot "nobody-id", and staff-0002 is not among the external staff ids
  // given at the start.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"--robot", "nobody-id", "--from", "staff-0001", "hello"}, "dingtalk-sandbox: the sandbox refused the message: 400 "},
      {{"--from", "staff-0002", "--external", "hello"}, "dingtalk-sandbox: the sandbox refused the message: 400 "},
  };
  for (const auto& c : refused) {
    // The second argument tells the cases apart in a failure report: "nobody-id" or "staff-0002".
    SCOPED_TRACE(c.args[1]);
    auto failed = corvel_test::run(say(c.args, env));
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.err.starts_with(c.error)) << failed.err;
  }
}

TEST(SayTlsTest, AnHttpsBaseReachesTheControlInterfaceInPlainHttp) {
  corvel_test::TempDir dir;
  // The directory is declared before the sandbox and so outlives it, which keeps the certificate
  // files in place while the process runs.
  auto files = dingtalk_sandbox::testing::make_test_certificate(dir.path());
  dingtalk_sandbox::testing::SandboxOptions options;
  options.tls_cert = files.cert;
  options.tls_key = files.key;
  SandboxProcess sandbox(options);
  ASSERT_TRUE(sandbox.base_url().starts_with("https://"));

  auto outcome = corvel_test::run(say({"--base", sandbox.base_url(), "--from", "staff-0001", "hello"}, {}));
  EXPECT_EQ(outcome.status, 1);
  // This error is the proof of contact: `say` can report a missing stream client only after the
  // sandbox has answered it. The push is recorded as well, although nobody received it.
  EXPECT_EQ(outcome.err, "dingtalk-sandbox: no stream client is connected\n");
  EXPECT_EQ(json_of(sandbox.get_control("stream/pushes").body)["pushes"].size(), 1u);
}

}  // namespace
