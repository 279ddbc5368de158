// The stream session against the local DingTalk stand-in, over real sockets: the registration,
// what each kind of frame costs (acknowledgement, log line, inbox), and the link that health reads.

#include "stream_harness.hpp"

#include "comms_adapter/dingtalk/cards.hpp"

#include "corvel_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace comms_adapter::dingtalk {
namespace {

using dingtalk_sandbox::testing::SandboxOptions;
using dingtalk_sandbox::testing::SandboxProcess;
using json_record::Json;
using testing::eventually;
using testing::run;
using testing::StreamAgainstSandbox;

// Assigns the keys in the order expected on the wire, since callers compare the result as text,
// where a moved key would fail just like a wrong value.
std::string ack_text(const std::string& message_id, int code, const std::string& message, const std::string& data) {
  Json ack;
  ack["code"] = code;
  ack["headers"] = {{"contentType", "application/json"}, {"messageId", message_id}};
  ack["message"] = message;
  ack["data"] = data;
  return ack.dump();
}

// Takes everything now in the inbox out of it, so a second call returns only what came since. A
// failed receive marks the test as failed but lets it go on with an empty list; `got.error()` is
// read only in that case, because gtest evaluates the streamed part only when the expectation
// fails.
std::vector<Inbound> received(DingTalkChannel& channel) {
  auto got = run(channel.receive(std::nullopt));
  EXPECT_TRUE(got.has_value()) << got.error().render();
  return got ? got->messages : std::vector<Inbound>{};
}

// Follows one channel from construction to a live link and then looks at the single registration
// the sandbox recorded for it.
TEST_F(StreamAgainstSandbox, RegistersWithTheExactBodyAndGoesLive) {
  DingTalkChannel channel(api(), testing::quick_stream());
  // "listening" follows the call to connect(), not the state of the link: it turns to "yes" at
  // once, while the link still has to be waited for below.
  EXPECT_EQ(channel.describe().details.at("listening"), "no (send-only)");
  channel.connect();
  EXPECT_EQ(channel.describe().details.at("listening"), "yes");
  // connect() leaves the handshake to the socket task, so the link is polled; on failure the
  // printed link shows the stage or the retry reason it was stuck at.
  ASSERT_TRUE(becomes(channel, LinkLive{})) << ::testing::PrintToString(channel.link());

  const Json sent = registrations();
  ASSERT_EQ(sent.size(), 1u);
  // The body was recorded as text, so this pins key order and spacing as well as the values.
  EXPECT_EQ(sent[0].at("body"),
            R"({"clientId":"sandbox-client-id","clientSecret":"sandbox-client-secret",)"
            R"("subscriptions":[{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"},{"type":"CALLBACK","topic":"/v1.0/card/instances/callback"}],)"
            R"("ua":"corvel-dingtalk/0.1.0"})");
  // The registration proves itself by the id and secret in its body. It therefore carries no token
  // header, and the last check shows that no token was fetched up to this point, not by health()
  // either.
  EXPECT_FALSE(sent[0].at("headers").contains(TOKEN_HEADER));
  EXPECT_EQ(run(channel.health()), Health{Healthy{}});
  EXPECT_EQ(control("requests?path=" + std::string(TOKEN_PATH), "requests").size(), 0u);
}

// One push with every field the inbox entry is built from, checked on both sides: the
// acknowledgement the sandbox got and the message the consumer receives.
TEST_F(StreamAgainstSandbox, QueuesARobotTextAndAcknowledgesIt) {
  auto channel = connected();
  ASSERT_TRUE(sandbox_.wait_for_connections(1));
  const Json pushed = posted("stream/message", R"({"text":"  hello there \n","createAt":1700000000999,)"
                                               R"("senderStaffId":"0420","senderNick":"Li Lei","conversationId":"cidChat0420",)"
                                               R"("sessionWebhook":"https://hook/s","sessionWebhookExpiredTime":7})");
  // With quick_stream()'s acknowledgement setting, an acknowledged message is already in the
  // inbox, so no further wait is needed before receiving.
  ASSERT_TRUE(sandbox_.wait_for_acks(1));

  EXPECT_EQ(acks().at(0).at("text"), ack_text(pushed.at("messageId"), 200, "OK", ""));
  const auto messages = received(channel);
  ASSERT_EQ(messages.size(), 1u);
  // The text has lost its outer white space, and createAt has gone from milliseconds to whole
  // seconds without rounding: 1700000000999 becomes 1700000000.
  Inbound expected{Text{"hello there"}, Address{"0420", "Li Lei", false}, pushed.at("msgId").get<std::string>(),
                   1700000000, false};
  // The webhook's expiry is passed on as it came; 7 is neither divided like createAt nor dropped
  // as long past.
  expected.reply_route = ReplyRoute{"https://hook/s", 7};
  // The sandbox's robot and its staff are of one organisation, which every push names.
  expected.sender_organisation = "dingsandboxcorp";
  expected.robot_organisation = "dingsandboxcorp";
  expected.conversation = "cidChat0420";
  EXPECT_EQ(messages[0], expected);
  EXPECT_TRUE(received(channel).empty());
}

// A consumer that stores what it receives has a robot frame acknowledged only when it hands back
// the message's receipt, on the session that read it; a receipt of any other session is dropped,
// and the message comes again on the next one.
TEST_F(StreamAgainstSandbox, AcknowledgesWhenStoredOnlyTheReceiptsHandedBack) {
  // The steps build on each other: two messages stay unanswered, one is acknowledged, the session
  // is closed, and the other must come again under a new session number.
  auto options = testing::quick_stream();
  options.acknowledge = Acknowledge::WhenStored;
  auto channel = connected(std::move(options));
  ASSERT_TRUE(sandbox_.wait_for_connections(1));
  const Json first = posted("stream/message", R"({"text":"one"})");
  const Json second = posted("stream/message", R"({"text":"two"})");
  // The ping is pushed last but needs no receipt. Its acknowledgement being the first one shows
  // that both messages ahead of it were read and deliberately left unanswered, so both are ready
  // to be taken.
  const Json ping = posted("stream/ping");
  ASSERT_TRUE(sandbox_.wait_for_acks(1));
  EXPECT_EQ(acks().at(0).at("messageId"), ping.at("messageId")) << "answered in the order of the socket";
  std::vector<Delivery> deliveries = channel.take_deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  // A receipt is the number of the session that read the message, counted from 1, together with
  // the frame's message id.
  EXPECT_EQ(deliveries[0].receipt, (Receipt{1, first.at("messageId").get<std::string>()}));
  EXPECT_EQ(deliveries[1].receipt, (Receipt{1, second.at("messageId").get<std::string>()}));

  // Session 2 does not exist yet, so its receipt must be dropped even though the message id is a
  // real one; only "two" is acknowledged.
  channel.acknowledge({deliveries[1].receipt, Receipt{2, first.at("messageId").get<std::string>()}});
  ASSERT_TRUE(sandbox_.wait_for_acks(2));
  EXPECT_EQ(acks().at(1).at("text"), ack_text(second.at("messageId"), 200, "OK", ""));

  // Message "one" is still unanswered when the session ends, so it is pushed again on the next
  // one. The deliveries are gathered outside the lambda because taking them empties the queue, and
  // a poll may find nothing.
  posted("stream/close");
  std::vector<Delivery> again;
  ASSERT_TRUE(eventually([&] {
    for (auto& delivery : channel.take_deliveries()) again.push_back(std::move(delivery));
    return !again.empty();
  }));
  EXPECT_EQ(again[0].receipt, (Receipt{2, first.at("messageId").get<std::string>()}));
  // Both receipts name the same message id and differ only in the session. The one from session 1
  // is stale by now; the one from session 2 is answered, on connection 2.
  channel.acknowledge({deliveries[0].receipt, again[0].receipt});
  ASSERT_TRUE(sandbox_.wait_for_acks(3));
  EXPECT_EQ(acks().at(2).at("connection"), 2);
  // Ping, "two" and the repeated "one": a stale receipt that was answered after all would show up
  // as a fourth.
  EXPECT_EQ(acks().size(), 3u);
}

// A tap on a card's button is queued beside the messages and, like them, answered only once its
// receipt is handed back.
TEST_F(StreamAgainstSandbox, QueuesACardTapAndAcknowledgesItWhenStored) {
  // The tap has to stay unanswered until its receipt comes back, so this test too needs the
  // WhenStored setting.
  auto options = testing::quick_stream();
  options.acknowledge = Acknowledge::WhenStored;
  auto channel = connected(std::move(options));
  ASSERT_TRUE(sandbox_.wait_for_connections(1));
  CardTemplate card;
  card.id = "sandbox.ai-card.schema";
  const Address to{.id = "staff-0001", .display = std::nullopt, .is_group = false};
  // The card has to be delivered before it can be tapped; the tap below finds it by the same
  // "card-1" and the same user.
  ASSERT_TRUE(run(deliver_card(*api(), card, to, "card-1", "preview")).has_value());
  const Json tap = posted("stream/card-tap", R"({"outTrackId":"card-1","userId":"staff-0001","button":"stop"})");
  ASSERT_EQ(tap.at("delivered").size(), 1u);
  std::vector<TapDelivery> taps;
  // take_taps() hands a tap out once, so what a poll finds is kept in `taps` for the checks after
  // the wait.
  ASSERT_TRUE(eventually([&] {
    for (auto& delivery : channel.take_taps()) taps.push_back(std::move(delivery));
    return !taps.empty();
  }));
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].tap, (wire::CardCallback{"card-1", "staff-0001", {"stop"}, {}}));
  EXPECT_EQ(taps[0].receipt, (Receipt{1, tap.at("messageId").get<std::string>()}));
  // Taps have a queue of their own and do not appear among the messages. Taking one is not yet an
  // acknowledgement, hence the empty list below.
  EXPECT_TRUE(channel.take_deliveries().empty());
  EXPECT_TRUE(acks().empty());

  // Taps and messages share one acknowledge(); the receipt alone tells which frame is answered.
  channel.acknowledge({taps[0].receipt});
  ASSERT_TRUE(sandbox_.wait_for_acks(1));
  EXPECT_EQ(acks().at(0).at("text"), ack_text(tap.at("messageId"), 200, "OK", ""));
  EXPECT_EQ(acks().at(0).at("forPush"), "card-tap");
}

// Waiting for both acknowledgements first is what makes a single receive enough: by then both
// messages are in the inbox.
TEST_F(StreamAgainstSandbox, TwoMessagesComeInOneReceiveOldestFirst) {
  auto channel = connected();
  ASSERT_TRUE(sandbox_.wait_for_connections(1));
  posted("stream/message", R"({"text":"first"})");
  posted("stream/message", R"({"text":"second"})");
  ASSERT_TRUE(sandbox_.wait_for_acks(2));
  const auto messages = received(channel);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(std::get<Text>(messages[0].body).text, "first");
  EXPECT_EQ(std::get<Text>(messages[1].body).text, "second");
}

// Each row pushes one text and, as a marker that it was handled, a gateway ping behind it.
TEST_F(StreamAgainstSandbox, AnswersEachKindOfFrame) {
  // Covers the frames that leave nothing in the inbox: some are acknowledged with 200 and pass
  // silently, others are refused with a code and a warning, and one that is no frame at all gets a
  // warning only, having no message id to answer to.
  const struct {
    const char* name;
    const char* operation;
    const char* body;
    std::optional<int> code;       // none: no acknowledgement at all
    std::string message;           // exact, or (prefix_only) its beginning
    bool prefix_only;
    std::optional<std::string> log;  // the one log line, beginning with this
  } cases[] = {
      {"message without msgtype", "stream/message", R"({"msgtype":"","text":"hi"})", 200, "OK", false, std::nullopt},
      {"blank text", "stream/message", R"({"text":" \t "})", 200, "OK", false, std::nullopt},
      {"gateway ping", "stream/ping", R"({"data":"{\"opaque\":42}"})", 200, "OK", false, std::nullopt},
      {"unsubscribed topic", "stream/frame",
       R"({"frame":{"type":"CALLBACK","headers":{"messageId":"m-404","topic":"/v1.0/card/instances"},"data":"{}"}})",
       404, "no handler for this topic", false,
       "warning unsubscribed frame CALLBACK//v1.0/card/instances \u2014 acked 404"},
      {"unparseable robot payload", "stream/message", R"({"createAt":"soon"})", 500, "robot payload: ", true,
       "warning unparseable robot payload (robot payload: "},
      {"malformed card callback", "stream/frame",
       R"({"frame":{"type":"CALLBACK","headers":{"messageId":"m-tap","topic":"/v1.0/card/instances/callback"},)"
       R"("data":"{\"outTrackId\":\"c1\",\"userId\":\"staff-0001\",\"content\":\"{}\"}"}})",
       500, "card callback: content: missing field `cardPrivateData`", false,
       "warning refused a card callback (card callback: content: missing field `cardPrivateData`) \u2014 acked 500"},
      {"not JSON", "stream/frame", R"({"text":"hello"})", std::nullopt, "", false,
       "warning dropped a non-frame from the socket: not a stream frame: "},
  };

  // All rows run over this one session, so a frame that broke the connection would also fail the
  // rows after it.
  auto channel = connected();
  ASSERT_TRUE(sandbox_.wait_for_connections(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Acknowledgements and log lines pile up from row to row, so each row is judged by what it
    // adds to these counts.
    const std::size_t acks_before = acks().size();
    const std::size_t log_before = log_lines().size();
    const Json pushed = posted(c.operation, c.body);
    const Json marker = posted("stream/ping", R"({"data":"marker"})");
    // Frames are answered in order, so once the marker's acknowledgement is the last one, the
    // row's own frame is finished with, even if it gets no answer.
    ASSERT_TRUE(eventually([&] {
      const Json all = acks();
      return !all.empty() && all.back().at("messageId") == marker.at("messageId");
    }));

    const Json answers = acks();
    // The marker always adds one acknowledgement and the row adds another if it has a code: two
    // for "blank text", one for "not JSON".
    ASSERT_EQ(answers.size(), acks_before + (c.code ? 2 : 1));
    if (c.code) {
      const Json ack = Json::parse(answers[acks_before].at("text").get<std::string>());
      EXPECT_EQ(ack.at("code"), *c.code);
      EXPECT_EQ(ack.at("headers").at("messageId"), pushed.at("messageId"));
      const std::string message = ack.at("message");
      // Where the message ends in the parser's own wording only the beginning is compared;
      // otherwise the whole acknowledgement must match as text.
      if (c.prefix_only) {
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
      } else {
        // The acknowledgement has to repeat the data named in the push's reply, and to carry an
        // empty string where the reply names none.
        const std::string data = pushed.contains("data") ? pushed.at("data").get<std::string>() : "";
        EXPECT_EQ(answers[acks_before].at("text"), ack_text(pushed.at("messageId"), *c.code, c.message, data));
      }
    }
    const auto lines = log_lines();
    // The count is checked for silent rows too, so an extra warning fails them.
    ASSERT_EQ(lines.size(), log_before + (c.log ? 1 : 0));
    if (c.log) {
      EXPECT_EQ(lines.back().substr(0, c.log->size()), *c.log) << lines.back();
    }
    EXPECT_TRUE(received(channel).empty());
  }
  // Refused and unreadable frames cost a log line, not the session.
  EXPECT_EQ(channel.link(), Link{LinkLive{}});
}

// This is the ping of the WebSocket protocol itself, not the gateway's "stream/ping" frame: it is
// answered by a pong with the same payload instead of an acknowledgement.
TEST_F(StreamAgainstSandbox, AnswersAWebSocketPingWithAPong) {
  auto channel = connected();
  ASSERT_TRUE(sandbox_.wait_for_connections(1));
  posted("stream/ws-ping", R"({"payload":"are you there"})");
  EXPECT_TRUE(eventually([&] { return control("stream/connections", "connections").at(0).at("pongs") == 1; }));
  EXPECT_EQ(control("stream/connections", "connections").at(0).at("lastPong"), "are you there");
  EXPECT_EQ(channel.link(), Link{LinkLive{}});
}

// A consumer that stops draining (a descheduled thread, a journal that cannot be written) holds
// up the stream, never loses it: with the inbox full, the socket task reads and acknowledges
// nothing more, and once the inbox is drained it goes on where it stopped.
TEST_F(StreamAgainstSandbox, AFullInboxStopsTheReadingUntilItIsDrainedAndLosesNothing) {
  auto channel = connected();
  ASSERT_TRUE(sandbox_.wait_for_connections(1));
  // One hundred more than fit, so the socket task is certain to meet a full inbox.
  const std::size_t total = INBOX_CAPACITY + 100;
  for (std::size_t i = 1; i <= total; ++i) posted("stream/message", R"({"text":"m)" + std::to_string(i) + R"("})");
  ASSERT_TRUE(sandbox_.wait_for_acks(static_cast<unsigned>(INBOX_CAPACITY)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time enough to read on, were it allowed to
  // Exactly the capacity: a message is acknowledged only once it has a place, so the other 100 are
  // still unanswered.
  EXPECT_EQ(control("stream/acks", "acks").size(), INBOX_CAPACITY) << "acknowledged beyond what the inbox holds";

  std::vector<std::string> texts;
  // An empty batch does not mean the end, as the socket task may still be refilling the inbox; the
  // loop goes by the count of texts instead.
  while (texts.size() < total) {
    const auto batch = received(channel);
    for (const Inbound& message : batch) texts.push_back(std::get<Text>(message.body).text);
    if (batch.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(texts.size(), total);
  // The texts were numbered from 1, so position 0 must hold "m1". Comparing each place catches a
  // lost, repeated or reordered message.
  for (std::size_t i = 1; i <= total; ++i) EXPECT_EQ(texts[i - 1], std::string("m").append(std::to_string(i)));
  EXPECT_TRUE(sandbox_.wait_for_acks(static_cast<unsigned>(total)));
  EXPECT_EQ(channel.link(), Link{LinkLive{}});
}

// The inner scope destroys the channel without a disconnect(). The sandbox may notice the closed
// socket a little later, hence the polling, and the single registration shows that no reconnect
// was tried.
TEST_F(StreamAgainstSandbox, DroppingTheChannelClosesItsSocket) {
  {
    auto channel = connected();
    ASSERT_TRUE(becomes(channel, LinkLive{}));
  }
  EXPECT_TRUE(eventually([&] { return control("stream/connections", "open") == 0; }));
  EXPECT_EQ(registrations().size(), 1u);
}

// Messages keep arriving while the channel disconnects: whatever the sandbox saw acknowledged
// must still be in the inbox afterwards, and nothing arrives once it has disconnected.
TEST_F(StreamAgainstSandbox, DisconnectingKeepsEveryAcknowledgedMessage) {
  auto channel = connected();
  ASSERT_TRUE(becomes(channel, LinkLive{}));
  // Read by the pushing thread and cleared by this one, so it has to be atomic.
  std::atomic<bool> pushing = true;
  std::thread pusher([&] {
    for (int n = 0; pushing; ++n) sandbox_.post_control("stream/message", R"({"text":"m)" + std::to_string(n) + "\"}");
  });
  // Twenty acknowledgements make sure that the disconnect falls into running traffic rather than
  // before the first message.
  ASSERT_TRUE(sandbox_.wait_for_acks(20));
  // The pusher is stopped only after the disconnect and joined before the sandbox's records are
  // read, so these no longer change while they are compared.
  channel.disconnect();
  pushing = false;
  pusher.join();

  std::set<std::string> acknowledged;
  // Acknowledgements name the frame's messageId while the inbox keeps the robot message's msgId;
  // the sandbox's list of pushes holds both and joins the two.
  std::map<std::string, std::string> msg_id_of_push;
  for (const Json& push : control("stream/pushes", "pushes")) {
    if (push.at("kind") == "robot") msg_id_of_push[push.at("messageId")] = push.at("msgId");
  }
  for (const Json& ack : acks()) {
    if (ack.at("code") == 200) acknowledged.insert(msg_id_of_push.at(ack.at("messageId")));
  }
  std::set<std::string> delivered;
  for (const Inbound& message : received(channel)) delivered.insert(message.platform_id);
  // Equality covers both directions: an acknowledged message missing from the inbox would be lost,
  // and one in the inbox without an acknowledgement would not have been settled with the gateway.
  EXPECT_EQ(delivered, acknowledged);
  EXPECT_EQ(channel.describe().details.at("listening"), "no (send-only)");
  EXPECT_TRUE(eventually([&] { return control("stream/connections", "open") == 0; }));
}

// Runs the plain path of registration, push, acknowledgement and receive once more, with the
// sandbox serving a certificate made for this test.
TEST(StreamOverTls, ServesTheSessionOverWss) {
  corvel_test::TempDir dir;
  const auto certificate = dingtalk_sandbox::testing::make_test_certificate(dir.path());
  SandboxOptions serving;
  serving.tls_cert = certificate.cert;
  serving.tls_key = certificate.key;
  SandboxProcess sandbox(serving);

  ApiOptions api_options = testing::options_for(sandbox.base_url());
  // The registration and the socket take their options separately, so each has to be given the
  // test's own certificate authority.
  api_options.ca_file = certificate.ca_cert;
  StreamOptions stream = testing::quick_stream();
  stream.ca_file = certificate.ca_cert;
  DingTalkChannel channel(std::make_shared<Api>("sandbox-client-id", "sandbox-client-secret", api_options), stream);
  channel.connect();
  ASSERT_TRUE(sandbox.wait_for_connections(1)) << ::testing::PrintToString(channel.link());
  ASSERT_EQ(sandbox.post_control("stream/message", R"({"text":"over tls"})").status, 200);
  ASSERT_TRUE(sandbox.wait_for_acks(1));
  const auto messages = received(channel);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(std::get<Text>(messages[0].body).text, "over tls");
}

}  // namespace
}  // namespace comms_adapter::dingtalk
