/*
 * Feeds literal texts and records to the wire layer and compares the results exactly, with no
 * socket involved. The tests follow a session's data in order: the registration and its answer,
 * the sorting of incoming frames by type and topic, the strict reading of robot messages and card
 * callbacks, the conversion to an Inbound, and the acknowledgement written back. Expected errors
 * are whole strings that spell out the path to the offending field and often the JSON parser's own
 * wording, so a reworded message fails rows here even if the same inputs are still refused.
 */
#include "comms_adapter/dingtalk/wire.hpp"

#include <gtest/gtest.h>


namespace comms_adapter::dingtalk::wire {
namespace {

// One line per kind, so a table row can state the whole expected classification.
std::string describe(const std::expected<FrameKind, std::string>& kind) {
  // A refused frame has no kind to visit, so it is rendered first, under a prefix that no kind
  // uses.
  if (!kind) return "error " + kind.error();
  // One overload for each kind of frame. A kind added to the variant without an overload here
  // stops std::visit from compiling, so the tables below cannot silently pass it by.
  struct {
    std::string operator()(const SystemPing& k) const { return "SystemPing id=" + k.message_id + " data=" + k.data; }
    std::string operator()(const Disconnect& k) const { return "Disconnect reason=" + k.reason; }
    std::string operator()(const Robot& k) const {
      return "Robot id=" + k.message_id + " msgtype=" + k.message.msgtype + " text=" + k.message.text.content;
    }
    std::string operator()(const BadRobot& k) const { return "BadRobot id=" + k.message_id + " error=" + k.error; }
    std::string operator()(const CardTap& k) const {
      // Action ids keep the order of the callback, with the params after them as key=value, so a
      // single string shows the whole tap.
      std::string text = "CardTap id=" + k.message_id + " card=" + k.callback.out_track_id + " by=" + k.callback.user_id;
      for (const auto& action : k.callback.action_ids) text += " action=" + action;
      for (const auto& [key, value] : k.callback.params) text += " " + key + "=" + value;
      return text;
    }
    std::string operator()(const BadCardTap& k) const { return "BadCardTap id=" + k.message_id + " error=" + k.error; }
    std::string operator()(const Unhandled& k) const {
      return "Unhandled id=" + k.message_id + " type=" + k.frame_type + " topic=" + k.topic;
    }
  } visitor;
  return std::visit(visitor, *kind);
}

// A frame with message id "m1"; `data` is written into the JSON string as it is, so escape it.
std::string frame(const std::string& type, const std::string& topic, const std::string& data) {
  // The callers pass raw strings, so the backslashes in {\"opaque\":12} reach the JSON text and
  // reading the frame turns them back into {"opaque":12}. Type and topic are inserted unescaped as
  // well.
  return R"({"type":")" + type + R"(","headers":{"messageId":"m1","topic":")" + topic + R"("},"data":")" + data + R"("})";
}

// Compares the whole text, so a changed key order, an added space or a new user agent fails here.
TEST(GatewayRequest, RobotRegistrationIsWrittenCompactInTheGatewaysKeyOrder) {
  // The quote in the secret must come out escaped. With no local_ip set, the localIp key is left
  // out altogether instead of being written as null or empty.
  EXPECT_EQ(GatewayRequest::robot("ding-app", "s\"cret").to_json(),
            R"({"clientId":"ding-app","clientSecret":"s\"cret","subscriptions":[{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"},{"type":"CALLBACK","topic":"/v1.0/card/instances/callback"}],"ua":"corvel-dingtalk/0.1.0"})");

  auto with_ip = GatewayRequest::robot("a", "b");
  // Once it has a value, localIp is written as the last key, after the user agent.
  with_ip.local_ip = "10.0.0.7";
  EXPECT_EQ(with_ip.to_json(),
            R"({"clientId":"a","clientSecret":"b","subscriptions":[{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"},{"type":"CALLBACK","topic":"/v1.0/card/instances/callback"}],"ua":"corvel-dingtalk/0.1.0","localIp":"10.0.0.7"})");
}

// The strictness rules hold for every record; the registration answer is the smallest to show them.
TEST(GatewayResponse, ReadsStrictly) {
  // Unknown keys are skipped, an array is read by position, and key names are case-sensitive. A
  // repeated key is refused even deep inside a skipped value, as with "k" twice in one object,
  // while the same key in two neighbouring objects is fine. The columns count from 1:
  // {"endpoint":"a","ticket":"t"} takes 29 characters, so a stray x after one space is reported at
  // column 31.
  const struct {
    const char* text;
    const char* outcome;  // "endpoint ticket" or "error …"
  } cases[] = {
      {R"({"endpoint":"wss://gw/connect","ticket":"t-1"})", "wss://gw/connect t-1"},
      {R"( {"ticket":"t-1","extra":[1,{}],"endpoint":"wss://gw"} )", "wss://gw t-1"},
      {R"(["wss://gw","t-1"])", "wss://gw t-1"},
      {R"({"ticket":"t-1"})", "error missing field `endpoint`"},
      {R"({"endpoint":"wss://gw"})", "error missing field `ticket`"},
      {R"({"Endpoint":"wss://gw","ticket":"t-1"})", "error missing field `endpoint`"},
      {R"(["wss://gw"])", "error missing field `ticket`"},
      {R"(["wss://gw","t-1","more"])", "error invalid length 3, expected at most 2 values"},
      {R"({"endpoint":null,"ticket":"t-1"})", "error field `endpoint`: invalid type: null, expected a string"},
      {R"({"endpoint":"wss://gw","ticket":7})", "error field `ticket`: invalid type: integer, expected a string"},
      {R"({"endpoint":"a","endpoint":"b","ticket":"t"})", "error duplicate field `endpoint`"},
      {R"({"endpoint":"a","ticket":"t","x":{"k":1,"k":2}})", "error duplicate field `k`"},
      {R"({"endpoint":"a","ticket":"t","x":[{"k":1},{"k":2}]})", "a t"},
      {R"({"endpoint":"a","ticket":"t"} x)",
       "error parse error at line 1, column 31: syntax error while parsing value - invalid literal; last read: "
       "'\"t\"} x'; expected end of input"},
      {R"({"endpoint":"a","ticket":"t"}{})",
       "error parse error at line 1, column 30: syntax error while parsing value - unexpected '{'; expected end of "
       "input"},
      {"42", "error invalid type: integer, expected a gateway answer"},
      {"", "error parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto answer = GatewayResponse::parse(c.text);
    // Success and failure are folded into one string, so each row needs only a single expected
    // value. The "error " prefix keeps a refusal from passing for an endpoint.
    EXPECT_EQ(answer ? answer->endpoint + " " + answer->ticket : "error " + answer.error(), c.outcome);
  }
}

TEST(Classify, FramesByTypeAndTopic) {
  // Copied into strings so that rows can build longer topics from them, such as the robot topic
  // with a slash added, which must no longer match.
  const std::string robot_topic(ROBOT_TOPIC);
  const std::string card_topic(CARD_CALLBACK_TOPIC);
  // Type and topic have to match exactly, case included. A payload that cannot be read still
  // yields a kind with its message id, so that it can be answered, while a text that is no frame
  // is an error without an id. Missing type or headers count as empty, a message id that is not a
  // string is read as empty, and a disconnect without a usable reason is still a disconnect.
  // Nesting beyond 512 levels is refused both in the frame and in the payload inside it.
  const struct {
    std::string text;
    std::string kind;
  } cases[] = {
      {frame("SYSTEM", "ping", R"({\"opaque\":12})"), R"(SystemPing id=m1 data={"opaque":12})"},
      {frame("SYSTEM", "disconnect", R"({\"reason\":\"rotation\"})"), "Disconnect reason=rotation"},
      {frame("SYSTEM", "disconnect", ""), "Disconnect reason=no reason given"},
      {frame("SYSTEM", "disconnect", R"([\"rotation\"])"), "Disconnect reason=no reason given"},
      {frame("SYSTEM", "disconnect", R"({\"reason\":5})"), "Disconnect reason=no reason given"},
      {frame("SYSTEM", "Ping", ""), "Unhandled id=m1 type=SYSTEM topic=Ping"},
      {frame("SYSTEM", "", ""), "Unhandled id=m1 type=SYSTEM topic="},
      {frame("system", "ping", ""), "Unhandled id=m1 type=system topic=ping"},
      {frame("EVENT", robot_topic, "{}"), "Unhandled id=m1 type=EVENT topic=" + robot_topic},
      {frame("CALLBACK", robot_topic + "/", "{}"), "Unhandled id=m1 type=CALLBACK topic=" + robot_topic + "/"},
      {frame("CALLBACK", robot_topic, R"({\"msgtype\":\"text\",\"text\":{\"content\":\"hi\"}})"),
       "Robot id=m1 msgtype=text text=hi"},
      {frame("CALLBACK", robot_topic, "{}"), "Robot id=m1 msgtype= text="},
      {frame("CALLBACK", robot_topic, R"({\"createAt\":\"1700000000000\"})"),
       "BadRobot id=m1 error=robot payload: field `createAt`: invalid type: string, expected a signed 64-bit integer"},
      {frame("CALLBACK", robot_topic, R"({\"createAt\":1.5e12})"),
       "BadRobot id=m1 error=robot payload: field `createAt`: invalid type: floating point, expected a signed 64-bit "
       "integer"},
      {frame("CALLBACK", robot_topic, R"({\"text\":{\"content\":null}})"),
       "BadRobot id=m1 error=robot payload: field `text`: field `content`: invalid type: null, expected a string"},
      {frame("CALLBACK", robot_topic, "not json"),
       "BadRobot id=m1 error=robot payload: parse error at line 1, column 2: syntax error while parsing value - "
       "invalid literal; last read: 'no'"},
      {frame("CALLBACK", card_topic,
             R"({\"outTrackId\":\"c1\",\"userId\":\"0420\",\"type\":\"actionCallback\",\"userIdType\":1,)"
             R"(\"content\":\"{\\\"cardPrivateData\\\":{\\\"actionIds\\\":[\\\"choice\\\"],)"
             R"(\\\"params\\\":{\\\"index\\\":\\\"2\\\"}}}\"})"),
       "CardTap id=m1 card=c1 by=0420 action=choice index=2"},
      {frame("CALLBACK", card_topic, "{}"), "BadCardTap id=m1 error=card callback: missing field `outTrackId`"},
      {frame("EVENT", card_topic, "{}"), "Unhandled id=m1 type=EVENT topic=" + card_topic},
      {R"({"type":"SYSTEM","data":"x"})", "Unhandled id= type=SYSTEM topic="},
      {R"({"headers":{"messageId":7,"topic":"ping"},"type":"SYSTEM"})", "SystemPing id= data="},
      {"[]", "Unhandled id= type= topic="},
      {R"(["SYSTEM",{"topic":"ping","messageId":"m9"},"d"])", "SystemPing id=m9 data=d"},
      {"12", "error not a stream frame: invalid type: integer, expected a frame"},
      {R"("SYSTEM")", "error not a stream frame: invalid type: string, expected a frame"},
      {"hello", "error not a stream frame: parse error at line 1, column 1: syntax error while parsing value - "
                "invalid literal; last read: 'h'"},
      {R"({"type":"SYSTEM","headers":null})", "error not a stream frame: field `headers`: invalid type: null, expected a map"},
      {R"({"type":1})", "error not a stream frame: field `type`: invalid type: integer, expected a string"},
      {R"({"type":"SYSTEM","type":"CALLBACK"})", "error not a stream frame: duplicate field `type`"},
      // A tree this deep would be copied by recursion (here: once the "type" after it is added).
      {R"({"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + R"(,"type":"SYSTEM"})",
       "error not a stream frame: nested more than 512 levels deep"},
      {frame("CALLBACK", robot_topic, R"({\"msgtype\":\"picture\",\"content\":)" + std::string(600, '[') +
                                          std::string(600, ']') + "}"),
       "BadRobot id=m1 error=robot payload: nested more than 512 levels deep"},
  };
  for (const auto& c : cases) {
    // The deeply nested row is over 200,000 characters long, so only the beginning of the text
    // goes into the trace.
    SCOPED_TRACE(c.text.substr(0, 200));
    EXPECT_EQ(describe(classify(c.text)), c.kind);
  }
}

// The callback's data as the gateway is said to send it; everything that does not fit is refused.
TEST(CardCallback, ReadsATapAndRefusesWhatDoesNotFit) {
  // `content` is a JSON document carried inside a JSON string. Dumping it as a string value adds
  // the quotes and escapes: {} becomes "{}", and inner quotes become \". `around` replaces the
  // fields beside it, for rows about a bad user or card id.
  const auto data = [](const std::string& content, const std::string& around = R"("outTrackId":"c1","userId":"0420")") {
    return "{" + around + R"(,"content":)" + json_record::Json(content).dump() + "}";
  };
  // Errors from the inner document begin with "content: ", those of the outer fields do not. The
  // outer fields are checked first: the rows with an empty outTrackId or userId also have the
  // content {}, which would fail by itself, yet the empty id is what gets reported. An action id
  // list must hold at least one entry, and param values must be strings, though an empty one is
  // allowed.
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {data(R"({"cardPrivateData":{"actionIds":["stop"]}})"), "c1 0420 stop"},
      {data(R"({"cardPrivateData":{"actionIds":["choice","x"],"params":{"index":"1","b":""}}})"),
       "c1 0420 choice x b= index=1"},
      {data(R"({"cardPrivateData":{"actionIds":["a"]},"extra":1})",
            R"("corpId":"ding","outTrackId":"c1","userId":"0420","userIdType":1,"extension":"{}")"),
       "c1 0420 a"},
      {data(R"({"cardPrivateData":{"actionIds":[]}})"), "error content: cardPrivateData.actionIds is empty"},
      {data(R"({"cardPrivateData":{"actionIds":[7]}})"),
       "error content: field `cardPrivateData`: field `actionIds`: invalid type: integer, expected a string"},
      {data(R"({"cardPrivateData":{"actionIds":["a"],"params":{"index":2}}})"),
       "error content: field `cardPrivateData`: field `params`: params.index: invalid type: integer, expected a string"},
      {data(R"({"cardPrivateData":{}})"), "error content: field `cardPrivateData`: missing field `actionIds`"},
      {data("{}"), "error content: missing field `cardPrivateData`"},
      {data("not json"),
       "error content: parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
      {data(R"({"cardPrivateData":{"actionIds":["a"],"actionIds":["b"]}})"),
       "error content: duplicate field `actionIds`"},
      {data("{}", R"("outTrackId":"","userId":"0420")"), "error outTrackId is empty"},
      {data("{}", R"("outTrackId":"c1","userId":"")"), "error userId is empty"},
      {data("{}", R"("outTrackId":"c1","userId":5)"), "error field `userId`: invalid type: integer, expected a string"},
      {R"({"outTrackId":"c1","userId":"0420","content":{"cardPrivateData":{"actionIds":["a"]}}})",
       "error field `content`: invalid type: map, expected a string"},
      {R"({"outTrackId":"c1","userId":"0420"})", "error missing field `content`"},
      {R"({"outTrackId":"c1","outTrackId":"c2","userId":"0420","content":""})", "error duplicate field `outTrackId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto callback = CardCallback::parse(c.text);
    // Laid out as in the table: card, user, action ids, params, separated by single spaces.
    std::string outcome;
    if (callback) {
      outcome = callback->out_track_id + " " + callback->user_id;
      for (const auto& action : callback->action_ids) outcome += " " + action;
      // Params come out sorted by key, not in the order sent: {"index":"1","b":""} is listed as b=
      // and then index=1.
      for (const auto& [key, value] : callback->params) outcome += " " + key + "=" + value;
    } else {
      // The refusal text is compared in full, which also pins which of several faults is reported.
      outcome = "error " + callback.error();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

// Gives a value to each key the record reads except `content`, and adds unknown ones, at the top
// and inside `text`, that must be skipped without an error.
TEST(RobotMessage, ReadsEveryKey) {
  // The top-level strings all differ from one another, so two fields filled from each other's keys
  // could not go unnoticed.
  const auto message = RobotMessage::parse(
      R"({"msgtype":"text","text":{"content":"hi","extra":1,"isReplyMsg":true,"repliedMsg":{"msgId":"m0"}},)"
      R"("msgId":"msg-1","createAt":1700000000123,)"
      R"("conversationId":"cidAB","conversationType":"2","conversationTitle":"ops","senderId":"u-1",)"
      R"("senderStaffId":"0420","senderNick":"Li","senderCorpId":"corp","isAdmin":true,"sessionWebhook":"https://hook",)"
      R"("sessionWebhookExpiredTime":-5,"robotCode":"rc","chatbotUserId":"bot","isInAtList":true,"unknown":null,)"
      R"("atUsers":[{"dingtalkId":"bot"}],"originalMsgId":"m0","chatbotCorpId":"botcorp"})");
  ASSERT_TRUE(message.has_value()) << message.error();
  // Naming the fields keeps the expectation readable beside the JSON. `content` is absent from the
  // message and so stays at its empty default, and the negative expiry time is taken as it is.
  const RobotMessage expected{
      .msgtype = "text",
      .text = TextContent{"hi", true, json_record::Json{{"msgId", "m0"}}},
      .msg_id = "msg-1",
      .create_at = 1700000000123,
      .conversation_id = "cidAB",
      .conversation_type = "2",
      .conversation_title = "ops",
      .sender_id = "u-1",
      .sender_staff_id = "0420",
      .sender_nick = "Li",
      .sender_corp_id = "corp",
      .is_admin = true,
      .session_webhook = "https://hook",
      .session_webhook_expired_time = -5,
      .robot_code = "rc",
      .chatbot_user_id = "bot",
      .is_in_at_list = true,
      .content = {},
      .at_users = json_record::Json::array({json_record::Json{{"dingtalkId", "bot"}}}),
      .original_msg_id = "m0",
      .chatbot_corp_id = "botcorp",
  };
  // Compares the whole record at once, including the quoted message and the list of mentioned
  // users, which are kept as JSON.
  EXPECT_EQ(*message, expected);
}

// Both ends of the range: the first integer too large is refused by value, and the smallest one
// still allowed is read exactly.
TEST(RobotMessage, RefusesIntegersOutsideSigned64Bits) {
  // This is 2^63, one more than INT64_MAX. Forced into the field it would turn negative, so it has
  // to be refused.
  const auto message = RobotMessage::parse(R"({"createAt":9223372036854775808})");
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error(),
            "field `createAt`: invalid value: integer `9223372036854775808`, expected a signed 64-bit integer");
  // The lower limit is -2^63, whose absolute value would not fit; reading the digits first and
  // negating afterwards in 64 bits would overflow.
  EXPECT_EQ(RobotMessage::parse(R"({"createAt":-9223372036854775808})")->create_at, INT64_MIN);
}

// The plain one-to-one text message from which the tests below start; each changes only the fields
// it is about.
RobotMessage text_message(std::string content) {
  RobotMessage message;
  message.msgtype = "text";
  message.text.content = std::move(content);
  message.msg_id = "msg-1";
  // Ends in 999 milliseconds so that cutting off and rounding give different seconds: 1700000000
  // against 1700000001.
  message.create_at = 1700000000999;
  message.conversation_id = "cidAB";
  message.conversation_type = "1";
  // Both sender ids are set and differ, so a result shows which one was used; the staff id comes
  // first.
  message.sender_id = "u-77";
  message.sender_staff_id = "0420";
  message.sender_nick = "Li Lei";
  return message;
}

// What to_inbound makes of a message of text_message's conversation.
Inbound in_chat_ab(Inbound inbound) {
  // The conversation is recorded for one-to-one chats too, where the address, being the sender id
  // alone, does not contain it.
  inbound.conversation = "cidAB";
  return inbound;
}

TEST(ToInbound, BuildsTheSenderAddressAndTrimsTheText) {
  // Only the conversation type "2" makes a group, whose address joins conversation and sender as
  // "cidAB:0420"; "22" and an empty type count as one-to-one. The sender id stands in for a
  // missing staff id. Times are cut towards zero, so -999 gives 0 and -1500 gives -1. Trimming
  // covers Unicode white space such as the ideographic space and the no-break space but leaves the
  // blank inside "word one". Types other than "text" become a bracketed placeholder, and the
  // comparison is case-sensitive: "Text" is unsupported.
  const struct {
    const char* name;
    RobotMessage message;
    // None means there is nothing to put in the inbox, as with a text of white space only or a
    // message with no fields at all.
    std::optional<Inbound> inbound;
  } cases[] = {
      {"one-to-one", text_message("  hello \n"),
       in_chat_ab(Inbound{Text{"hello"}, Address{"0420", "Li Lei", false}, "msg-1", 1700000000, false})},
      {"group", [] { auto m = text_message("hi"); m.conversation_type = "2"; return m; }(),
       in_chat_ab(Inbound{Text{"hi"}, Address{"cidAB:0420", "Li Lei", true}, "msg-1", 1700000000, false})},
      {"conversation type empty", [] { auto m = text_message("hi"); m.conversation_type = ""; return m; }(),
       in_chat_ab(Inbound{Text{"hi"}, Address{"0420", "Li Lei", false}, "msg-1", 1700000000, false})},
      {"conversation type 22", [] { auto m = text_message("hi"); m.conversation_type = "22"; return m; }(),
       in_chat_ab(Inbound{Text{"hi"}, Address{"0420", "Li Lei", false}, "msg-1", 1700000000, false})},
      {"no staff id", [] { auto m = text_message("hi"); m.sender_staff_id = ""; return m; }(),
       in_chat_ab(Inbound{Text{"hi"}, Address{"u-77", "Li Lei", false}, "msg-1", 1700000000, false})},
      {"no sender at all", [] { auto m = text_message("hi"); m.sender_staff_id = m.sender_id = ""; return m; }(),
       in_chat_ab(Inbound{Text{"hi"}, Address{"", "Li Lei", false}, "msg-1", 1700000000, false})},
      {"no nick", [] { auto m = text_message("hi"); m.sender_nick = ""; return m; }(),
       in_chat_ab(Inbound{Text{"hi"}, Address{"0420", std::nullopt, false}, "msg-1", 1700000000, false})},
      {"unicode white space", text_message("\xE3\x80\x80\xC2\xA0\tword one\xE2\x80\xA8\xC2\x85"),
       in_chat_ab(Inbound{Text{"word one"}, Address{"0420", "Li Lei", false}, "msg-1", 1700000000, false})},
      {"createAt 999", [] { auto m = text_message("hi"); m.create_at = 999; return m; }(),
       in_chat_ab(Inbound{Text{"hi"}, Address{"0420", "Li Lei", false}, "msg-1", 0, false})},
      {"createAt -999", [] { auto m = text_message("hi"); m.create_at = -999; return m; }(),
       in_chat_ab(Inbound{Text{"hi"}, Address{"0420", "Li Lei", false}, "msg-1", 0, false})},
      {"createAt -1500", [] { auto m = text_message("hi"); m.create_at = -1500; return m; }(),
       in_chat_ab(Inbound{Text{"hi"}, Address{"0420", "Li Lei", false}, "msg-1", -1, false})},
      {"only spaces", text_message("   "), std::nullopt},
      {"empty", text_message(""), std::nullopt},
      {"picture without content", [] { auto m = text_message("hi"); m.msgtype = "picture"; return m; }(),
       in_chat_ab(Inbound{Text{"[picture]"}, Address{"0420", "Li Lei", false}, "msg-1", 1700000000, false})},
      {"Text", [] { auto m = text_message("hi"); m.msgtype = "Text"; return m; }(),
       in_chat_ab(Inbound{Text{"[unsupported message: Text]"}, Address{"0420", "Li Lei", false}, "msg-1", 1700000000, false})},
      {"file", [] { auto m = text_message("hi"); m.msgtype = "file";
                    // The file name goes both into the placeholder text and into the attachment,
                    // where the download code is kept beside it. The picture row above has no
                    // content and so gets its placeholder without an attachment.
                    m.content = {{"downloadCode", "dc1"}, {"fileName", "a.pdf"}}; return m; }(),
       in_chat_ab(Inbound{Text{"[file: a.pdf]"}, Address{"0420", "Li Lei", false}, "msg-1", 1700000000, false,
               {Attachment{Attachment::Kind::File, "dc1", "a.pdf"}}})},
      {"all absent", RobotMessage{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a message that should have been skipped and one that was skipped by
    // mistake both fail.
    EXPECT_EQ(to_inbound(c.message), c.inbound);
  }
}

// Uses two different organisations so that a mix-up of sender and robot would show.
TEST(ToInbound, KeepsTheOrganisationsOfTheSenderAndOfTheRobot) {
  auto message = text_message("hi");
  message.sender_corp_id = "dingother";
  message.chatbot_corp_id = "dinghome";
  const auto inbound = to_inbound(message);
  ASSERT_TRUE(inbound.has_value());
  EXPECT_EQ(inbound->sender_organisation, "dingother");
  EXPECT_EQ(inbound->robot_organisation, "dinghome");
  EXPECT_EQ(inbound->robot, "");  // which of the fleet's robots: the program's to say
}

// The id is derived from conversation, sender, time and trimmed text. The test fixes one value,
// then shows which changes leave it alone and which must alter it.
TEST(ToInbound, AMessageWithoutIdGetsAStableIdFromItsContents) {
  // The id is cleared before `change` runs, so each variant takes the derived path. The result is
  // dereferenced unchecked, so a change must leave some text in the message, or there is no
  // Inbound to read an id from.
  auto without_id = [](auto change) {
    auto message = text_message("hello");
    message.msg_id = "";
    change(message);
    return to_inbound(message)->platform_id;
  };
  const auto unchanged = [](RobotMessage&) {};
  // The reference for all comparisons below. A changed derivation would give a message that
  // arrives again a new id, and it would no longer be recognised as the one already recorded.
  const std::string id = without_id(unchanged);

  // A fixed value: the journal relies on it across runs and machines.
  EXPECT_EQ(id, "derived-3f056e8584f9a8add178922d8f2bd6d7");
  // The text is trimmed before it goes into the id, so outer white space makes no difference.
  EXPECT_EQ(without_id([](RobotMessage& m) { m.text.content = " hello\n"; }), id);
  // The nick is only a display name and is left out of the id, so a renamed sender does not turn
  // an old message into a new one.
  EXPECT_EQ(without_id([](RobotMessage& m) { m.sender_nick = "other nick"; }), id);

  // The time row adds one millisecond to ...0999, which also moves it into the next second. In the
  // boundary row the two fields run together to the same "cidAB0420" as before, so the id differs
  // only if the derivation keeps the fields apart.
  const struct {
    const char* name;
    void (*change)(RobotMessage&);
  } differing[] = {
      {"conversation", [](RobotMessage& m) { m.conversation_id = "cidCD"; }},
      {"sender", [](RobotMessage& m) { m.sender_staff_id = "0421"; }},
      {"time", [](RobotMessage& m) { m.create_at += 1; }},
      {"text", [](RobotMessage& m) { m.text.content = "hello!"; }},
      {"field boundary", [](RobotMessage& m) { m.conversation_id = "cidAB0"; m.sender_staff_id = "420"; }},
  };
  for (const auto& c : differing) {
    SCOPED_TRACE(c.name);
    // Each variant is compared with the unchanged message only, not with the other variants.
    EXPECT_NE(without_id(c.change), id);
  }
}

// The gateway gets this text as it is, so the table pins key order, compactness and escaping.
TEST(AckFrame, WritesTheAcknowledgementCompactly) {
  // `data` is always written as a string, so a JSON payload comes out escaped inside it. An empty
  // message id is still written, not left out. Quotes and line breaks are escaped, valid UTF-8
  // stays as it is, and a stray byte such as \xFF, which a parser's "last read" excerpt may
  // contain, is replaced by U+FFFD so that the frame remains valid text.
  const struct {
    std::string message_id;
    std::uint16_t code;
    std::string message;
    std::string data;
    const char* text;
  } cases[] = {
      {"M", 200, "OK", "", R"({"code":200,"headers":{"contentType":"application/json","messageId":"M"},"message":"OK","data":""})"},
      {"", 404, "no handler for this topic", "",
       R"({"code":404,"headers":{"contentType":"application/json","messageId":""},"message":"no handler for this topic","data":""})"},
      {"p-1", 200, "OK", R"({"opaque":12})",
       R"({"code":200,"headers":{"contentType":"application/json","messageId":"p-1"},"message":"OK","data":"{\"opaque\":12}"})"},
      {"m\"2", 500, "robot payload: bad\nline \xE4\xBD\xA0", "",
       R"({"code":500,"headers":{"contentType":"application/json","messageId":"m\"2"},"message":"robot payload: bad\nline 你","data":""})"},
      {"m3", 500, "last read: '\xFF'", "",
       R"({"code":500,"headers":{"contentType":"application/json","messageId":"m3"},"message":"last read: '�'","data":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compared as text instead of parsed JSON, because parsing would hide differences in key order
    // and spacing.
    EXPECT_EQ(ack_frame(c.message_id, c.code, c.message, c.data), c.text);
  }
}

}  // namespace
}  // namespace comms_adapter::dingtalk::wire
