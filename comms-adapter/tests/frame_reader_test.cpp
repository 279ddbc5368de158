#include "../src/dingtalk/frame_reader.hpp"

#include "comms_adapter/dingtalk/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace comms_adapter::dingtalk::frame_reader {
namespace {

using namespace std::string_literals;

enum class Reads { Neither, FrameOnly, RobotOnly, Both };

// The one-pass readers must give the reference's verdict, and its values when it accepts.
// Returns what the reference accepted, for the row to check.
Reads compare_with_reference(const std::string& text) {
  const auto fast_frame = read_frame(text);
  const auto frame = wire::Frame::parse(text);
  EXPECT_EQ(fast_frame.has_value(), frame.has_value()) << (frame ? "" : frame.error());
  if (fast_frame && frame) {
    EXPECT_EQ(*fast_frame, FrameFields::of(*frame));
  }

  const auto fast_robot = read_robot_message(text);
  const auto robot = wire::RobotMessage::parse(text);
  EXPECT_EQ(fast_robot.has_value(), robot.has_value()) << (robot ? "" : robot.error());
  if (fast_robot && robot) {
    EXPECT_EQ(*fast_robot, *robot);
  }

  if (frame && robot) return Reads::Both;
  if (frame) return Reads::FrameOnly;
  return robot ? Reads::RobotOnly : Reads::Neither;
}

struct Case {
  std::string text;
  Reads reads;
};

void expect_same_as_reference(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(compare_with_reference(c.text), c.reads);
  }
}

// A string value where each reader reads it ("type" for the frame, "msgtype" for the robot
// message) and where the other skips it; `quoted` is the JSON text of the string, quotes included.
std::string as_known_strings(const std::string& quoted) {
  return R"({"type":)" + quoted + R"(,"msgtype":)" + quoted + "}";
}

std::string nested(std::size_t depth, char open, const std::string& inner, char close) {
  return std::string(depth, open) + inner + std::string(depth, close);
}

TEST(FrameReader, WhiteSpaceByteOrderMarkAndTheEndOfTheDocument) {
  expect_same_as_reference({
      {" \t\n\r{} \t\n\r", Reads::Both},
      {"\f{}", Reads::Neither},
      {"{}\v", Reads::Neither},
      {"\xC2\xA0{}", Reads::Neither},
      {"", Reads::Neither},
      {" \r\n", Reads::Neither},
      {"{} x", Reads::Neither},
      {"{}{}", Reads::Neither},
      {"{},", Reads::Neither},
      // nlohmann takes a NUL byte where a token may start for the end of the input.
      {"{} \0 trailing text"s, Reads::Both},
      {"\0{}"s, Reads::Neither},
      {"{\0}"s, Reads::Neither},
      {"[\"SYSTEM\"\0]"s, Reads::Neither},
      {"\xEF\xBB\xBF{}", Reads::Both},
      {"\xEF\xBB\xBF \"x\"", Reads::Neither},
      {"\xEF\xBB{}", Reads::Neither},
      {"\xEF{}", Reads::Neither},
      {"\xEF\xBB\xBF", Reads::Neither},
      {" \xEF\xBB\xBF{}", Reads::Neither},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", Reads::Neither},
      {"{\"\xEF\xBB\xBF\":1}", Reads::Both},
  });
}

TEST(FrameReader, Strings) {
  const std::vector<std::string> accepted = {
      R"("")",
      R"("plain ASCII with DEL )" "\x7F" R"(")",
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0041\u00e9\u4E2D\uD83D\uDE00\uDBFF\uDFFF")",
      R"("a\u0000b")",
      "\"\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xED\x9F\xBF \xEE\x80\x80 \xE0\xA0\x80\"",
  };
  const std::vector<std::string> refused = {
      "\"a\x01" "b\"", "\"tab\there\"", "\"line\nfeed\"", "\"\x1F\"", "\"NUL\0inside\""s,
      R"("\a")", R"("\x41")", R"("\U0041")", R"("\')", R"("\u12")", R"("\u12G4")", R"("\)",
      R"("\uD83D")", R"("\uD83Dx")", R"("\uD83D\u0041")", R"("\uD83D\n")", R"("\uDE00")", R"("\uDE00\uD83D")",
      "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"", "\"\xE0\x9F\xBF\"", "\"\xED\xA0\x80\"",
      "\"\xF0\x80\x80\x80\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"",
      "\"\x80\"", "\"\xBF\"", "\"\xE4\xB8\"", "\"\xE4\xB8", "\"\xFF\"", "\"\xC3\"",
      R"("unterminated)",
  };
  std::vector<Case> cases;
  for (const auto& text : accepted) cases.push_back({as_known_strings(text), Reads::Both});
  for (const auto& text : refused) cases.push_back({as_known_strings(text), Reads::Neither});
  // Outside strings, bytes above ASCII are not JSON at all.
  cases.push_back({"{\"type\":\"a\"\xC2\xA0}", Reads::Neither});
  expect_same_as_reference(cases);
}

TEST(FrameReader, Numbers) {
  const std::vector<std::string> accepted = {
      "0", "-0", "7", "123456789", "1.5", "-1.5e-3", "1e5", "1E+5", "1e-5", "0.0", "0e0",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1e-400", "-1e-400", "1.7976931348623157e308", "123456789012345678901234567890",
  };
  const std::vector<std::string> refused = {
      "01", "-01", "00", "+1", ".5", "1.", "-", "--1", "-a", "1e", "1e+", "1.e5", "0x10", "1_0", "NaN",
      "Infinity", "-Infinity", "1e400", "-1e400", "1.8e308", std::string("1").append(400, '0'),
      std::string("-1").append(400, '0'),
  };
  std::vector<Case> cases;
  for (const auto& number : accepted) cases.push_back({R"({"n":)" + number + "}", Reads::Both});
  for (const auto& number : refused) cases.push_back({R"({"n":)" + number + "}", Reads::Neither});
  expect_same_as_reference(cases);
}

TEST(FrameReader, LiteralsAndStructure) {
  expect_same_as_reference({
      {R"({"a":true,"b":false,"c":null,"d":[],"e":{},"f":[[],{}]})", Reads::Both},
      {R"({"a":tru})", Reads::Neither},
      {R"({"a":True})", Reads::Neither},
      {R"({"a":nul})", Reads::Neither},
      {R"({"a":falsey})", Reads::Neither},
      {R"({"a":true1})", Reads::Neither},
      {R"({"a":[1 2]})", Reads::Neither},
      {R"({"a":[1,]})", Reads::Neither},
      {R"({"a":[,1]})", Reads::Neither},
      {R"({"a":1,})", Reads::Neither},
      {R"({,})", Reads::Neither},
      {R"({"a" 1})", Reads::Neither},
      {R"({"a":})", Reads::Neither},
      {R"({1:2})", Reads::Neither},
      {R"({"a":{"b":1]})", Reads::Neither},
      {R"({"a":[1})", Reads::Neither},
      {R"({"a":[1)", Reads::Neither},
      {R"({"a":1)", Reads::Neither},
      {R"({"a":'x'})", Reads::Neither},
      {R"({"a":1}/* comment */)", Reads::Neither},
      {R"("a string")", Reads::Neither},
      {"42", Reads::Neither},
      {"true", Reads::Neither},
      {"null", Reads::Neither},
  });
}

TEST(FrameReader, DuplicateKeysAreRefusedInEveryObjectAfterUnescaping) {
  std::string many_keys = "{";
  for (int i = 0; i < 2000; ++i) many_keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  expect_same_as_reference({
      {R"({"a":1,"b":2,"A":3,"":4})", Reads::Both},
      {R"({"a":1,"a":1})", Reads::Neither},
      {R"({"a":1,"\u0061":2})", Reads::Neither},
      {R"({"\/":1,"/":2})", Reads::Neither},
      {R"({"\uD83D\uDE00":1,")" "\xF0\x9F\x98\x80" R"(":2})", Reads::Neither},
      {R"({"type":"a","type":"a"})", Reads::Neither},
      {R"({"msgtype":"a","msg\u0074ype":"b"})", Reads::Neither},
      {R"({"x":{"k":1,"k":2}})", Reads::Neither},
      {R"({"x":[{"k":1},{"k":2}],"y":{"k":{"k":3}}})", Reads::Both},
      {R"({"x":[0,[{"a":{"b":1,"c":[{"d":1,"d":2}]}}]]})", Reads::Neither},
      {R"({"headers":{"topic":"a","topic":"b"}})", Reads::Neither},
      {R"({"headers":{"x":1,"x":[1]}})", Reads::Neither},
      {R"({"text":{"content":"a","content":"b"}})", Reads::Neither},
      {R"({"content":{"a":1,"a":2}})", Reads::Neither},
      {R"(["SYSTEM",{"topic":"ping","topic":"ping"}])", Reads::Neither},
      {many_keys + "\"last\":0}", Reads::Both},
      {many_keys + "\"k1999\":0}", Reads::Neither},
  });
}

// Both readers stop at the same depth: a document may nest MAX_NESTING levels of objects and
// arrays, counting the record itself, and not one more, wherever the deep part is.
TEST(FrameReader, NestingStopsAtTheSameDepthInBothReaders) {
  constexpr std::size_t MOST = json_record::MAX_NESTING;
  // `levels` levels in all: the record's object and `levels - 1` arrays below it.
  const auto skipped = [](std::size_t levels) {
    return R"({"type":"SYSTEM","x":)" + nested(levels - 1, '[', "", ']') + "}";
  };
  const auto objects = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
    return text.append("1").append(levels, '}');
  };
  // The record's object, `levels - 2` arrays of content, and an object in the innermost.
  const auto content = [](std::size_t levels) {
    return R"({"msgtype":"picture","content":)" + nested(levels - 2, '[', "{}", ']') + "}";
  };
  expect_same_as_reference({
      {skipped(MOST), Reads::Both},
      {skipped(MOST + 1), Reads::Neither},
      {objects(MOST), Reads::Both},
      {objects(MOST + 1), Reads::Neither},
      {R"(["SYSTEM",{"topic":)" + nested(MOST - 2, '[', "", ']') + "}]", Reads::Both},
      {R"(["SYSTEM",{"topic":)" + nested(MOST - 1, '[', "", ']') + "}]", Reads::Neither},
      {content(MOST), Reads::Both},
      {content(MOST + 1), Reads::Neither},
  });
  // Far deeper, and with a key after the deep value, where the reference used to copy the whole
  // tree by recursion: refused at the limit, with no deeper walk.
  expect_same_as_reference({
      {R"({"x":)" + nested(100'000, '[', "", ']') + R"(,"type":"SYSTEM"})", Reads::Neither},
      {R"({"x":)" + nested(100'000, '[', "", ' ') + "}", Reads::Neither},
  });
}

TEST(FrameReader, KnownKeysMustHaveTheirTypes) {
  expect_same_as_reference({
      {R"({"type":"SYSTEM","headers":{"messageId":"m1","topic":"ping","time":"1"},"data":"{}"})", Reads::Both},
      {R"({"t\u0079pe":"SYSTEM","headers":{"message\u0049d":"m\u0031","\u0074opic":"p\"ing"}})", Reads::Both},
      {R"({"headers":{"messageId":7,"topic":["ping"],"other":{"deep":[null]}}})", Reads::Both},
      {R"({"headers":{"messageId":null,"topic":false}})", Reads::Both},
      {R"({"type":null})", Reads::RobotOnly},
      {R"({"type":1})", Reads::RobotOnly},
      {R"({"headers":null})", Reads::RobotOnly},
      {R"({"headers":[]})", Reads::RobotOnly},
      {R"({"headers":["m1","ping"]})", Reads::RobotOnly},
      {R"({"headers":"x"})", Reads::RobotOnly},
      {R"({"data":{}})", Reads::RobotOnly},
      {R"({"data":1})", Reads::RobotOnly},
      {R"({"msgtype":7})", Reads::FrameOnly},
      {R"({"text":"hi"})", Reads::FrameOnly},
      {R"({"text":null})", Reads::FrameOnly},
      {R"({"text":{"content":1}})", Reads::FrameOnly},
      {R"({"text":{"content":null}})", Reads::FrameOnly},
      {R"({"text":{"content":"hi","more":[1]}})", Reads::Both},
      {R"({"text":["hi"]})", Reads::Both},
      {R"({"text":[]})", Reads::Both},
      {R"({"text":["hi","x"]})", Reads::FrameOnly},
      {R"({"isAdmin":true,"isInAtList":false})", Reads::Both},
      {R"({"isAdmin":1})", Reads::FrameOnly},
      {R"({"isAdmin":"true"})", Reads::FrameOnly},
      {R"({"isInAtList":null})", Reads::FrameOnly},
      {R"({"createAt":-0,"sessionWebhookExpiredTime":9223372036854775807})", Reads::Both},
      {R"({"createAt":-9223372036854775808})", Reads::Both},
      {R"({"createAt":9223372036854775808})", Reads::FrameOnly},
      {R"({"createAt":18446744073709551615})", Reads::FrameOnly},
      {R"({"createAt":18446744073709551616})", Reads::FrameOnly},
      {R"({"createAt":-9223372036854775809})", Reads::FrameOnly},
      {R"({"createAt":1.0})", Reads::FrameOnly},
      {R"({"createAt":1e3})", Reads::FrameOnly},
      {R"({"createAt":"1"})", Reads::FrameOnly},
      {R"({"createAt":null})", Reads::FrameOnly},
      {R"({"sessionWebhookExpiredTime":true})", Reads::FrameOnly},
      {R"({"senderCorpId":"a","chatbotCorpId":"b"})", Reads::Both},
      {R"({"chatbotCorpId":1})", Reads::FrameOnly},
      {R"({"chatbotCorpId":null})", Reads::FrameOnly},
      {R"({"chatbotCorpId":["ding"]})", Reads::FrameOnly},
      {R"({"senderCorpId":{"id":"ding"}})", Reads::FrameOnly},
      {R"({"chatbotCorpId":"a","chatbotCorpId":"a"})", Reads::Neither},
      {R"({"msgtype":"file","content":{"downloadCode":"d","fileName":"a.txt","n":[1,-0,1.5,1e-400,"\u00e9"]}})",
       Reads::Both},
      {R"({"content":null})", Reads::Both},
      {R"({"content":"text"})", Reads::Both},
      {R"({"content":-12})", Reads::Both},
      {R"({"content":1e400})", Reads::Neither},
      {R"({"content":[1,2)", Reads::Neither},
  });
}

TEST(FrameReader, ArrayFormHoldsTheValuesInKeyOrder) {
  const std::string robot_values =
      R"("text",["hi"],"msg-1",1700000000123,"cid","2","ops","u-1","0420","Li","corp",true,"https://hook",)"
      R"(-5,"rc","bot",true,{"k":[1]})";
  expect_same_as_reference({
      {"[]", Reads::Both},
      {" [ ] ", Reads::Both},
      {R"(["SYSTEM",{"topic":"ping","messageId":"m9"},"d"])", Reads::Both},
      {R"(["SYSTEM"])", Reads::Both},
      {R"(["SYSTEM",{"topic":"ping"},"d","extra"])", Reads::Neither},
      {R"(["SYSTEM",["m9","ping"],"d"])", Reads::Neither},
      {R"(["text",["hi"],"msg-1",5])", Reads::RobotOnly},
      {"[" + robot_values + "]", Reads::RobotOnly},
      {"[" + robot_values + R"(,[{"staffId":"s1"}],"m0"])", Reads::RobotOnly},
      {"[" + robot_values + R"(,[],"m0",null])", Reads::Neither},
      {R"(["text",["hi"],"msg-1","5"])", Reads::Neither},
      {R"([null])", Reads::Neither},
      {R"(["a",])", Reads::Neither},
      {R"([,"a"])", Reads::Neither},
  });
}

TEST(FrameReader, ReadsARealRobotFrameAndItsPayload) {
  const std::string text =
      R"({"specVersion": "1.0", "type": "CALLBACK", "headers": {"appId": "app1", "connectionId": "conn1", )"
      R"("contentType": "application/json", "messageId": "a1b2c3", "time": "1700000000999", )"
      R"("topic": "/v1.0/im/bot/messages/get"}, "data": "{\"conversationId\": \"cidAbc123==\", \"atUsers\": )"
      R"([{\"dingtalkId\": \"$:LWCP_v1:$abc\"}], \"chatbotCorpId\": \"ding9f\", \"chatbotUserId\": )"
      R"(\"$:LWCP_v1:$bot\", \"msgId\": \"msgK3n4Yd5Q8\", \"senderNick\": \"Li Lei\", \"isAdmin\": true, )"
      R"(\"senderStaffId\": \"0420\", \"sessionWebhookExpiredTime\": 1700000600000, \"createAt\": 1700000000999, )"
      R"(\"senderCorpId\": \"ding9f\", \"conversationType\": \"2\", \"senderId\": \"$:LWCP_v1:$sender\", )"
      R"(\"conversationTitle\": \"Ops\", \"isInAtList\": true, \"sessionWebhook\": )"
      R"(\"https://oapi.dingtalk.com/robot/sendBySession?session=x\", \"text\": {\"content\": \" hello \\u4e2d \"}, )"
      R"(\"robotCode\": \"dingbot\", \"msgtype\": \"text\"}"})";
  ASSERT_EQ(compare_with_reference(text), Reads::Both);
  const auto frame = read_frame(text);
  EXPECT_EQ(frame->type, "CALLBACK");
  EXPECT_EQ(frame->message_id, "a1b2c3");
  EXPECT_EQ(frame->topic, wire::ROBOT_TOPIC);

  ASSERT_EQ(compare_with_reference(frame->data), Reads::Both);
  const auto message = read_robot_message(frame->data);
  EXPECT_EQ(message->text.content, " hello \xE4\xB8\xAD ");
  EXPECT_EQ(message->create_at, 1700000000999);
  EXPECT_EQ(message->session_webhook, "https://oapi.dingtalk.com/robot/sendBySession?session=x");
  EXPECT_TRUE(message->is_in_at_list);
  EXPECT_EQ(message->sender_corp_id, "ding9f");
  EXPECT_EQ(message->chatbot_corp_id, "ding9f");
}

}  // namespace
}  // namespace comms_adapter::dingtalk::frame_reader
