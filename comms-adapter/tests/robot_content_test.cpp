#include <gtest/gtest.h>

#include "comms_adapter/dingtalk/robot_content.hpp"
#include "comms_adapter/dingtalk/wire.hpp"

#include <string>
#include <vector>

namespace comms_adapter::dingtalk::wire {
namespace {

using json_record::Json;
using Kind = Attachment::Kind;

Attachment picture(std::string code) { return {Kind::Picture, std::move(code), std::nullopt}; }

TEST(RobotContent, EveryMsgtypeGivesItsBodyAndAttachments) {
  const struct {
    const char* msgtype;
    const char* content;  // JSON text
    std::string body;
    std::vector<Attachment> attachments;
  } cases[] = {
      {"picture", R"({"downloadCode":"dc-p","pictureDownloadCode":"pdc-p"})", "[picture]", {picture("dc-p")}},
      {"audio", R"({"downloadCode":"dc-a","recognition":"  call me back ","duration":4000})", "[voice] call me back",
       {{Kind::Audio, "dc-a", std::nullopt}}},
      {"audio", R"({"downloadCode":"dc-a","recognition":""})", "[voice]", {{Kind::Audio, "dc-a", std::nullopt}}},
      {"audio", R"({"downloadCode":"dc-a"})", "[voice]", {{Kind::Audio, "dc-a", std::nullopt}}},
      {"video", R"({"downloadCode":"dc-v","duration":12,"videoType":"mp4"})", "[video]",
       {{Kind::Video, "dc-v", std::nullopt}}},
      {"file", R"({"downloadCode":"dc-f","fileName":"季度报告.pdf","spaceId":"s","fileId":"f"})", "[file: 季度报告.pdf]",
       {{Kind::File, "dc-f", "季度报告.pdf"}}},
      {"richText",
       R"({"richText":[{"text":"look at "},{"type":"picture","downloadCode":"dc-1","pictureDownloadCode":"x"},)"
       R"({"text":"\nand "},{"type":"picture","downloadCode":"dc-2"},{"text":" too"}]})",
       "look at [picture]\nand [picture] too", {picture("dc-1"), picture("dc-2")}},
      {"unknownMsgType", R"({"anything":1})", "[unsupported message: unknownMsgType]", {}},
      {"chatRecord", "null", "[unsupported message: chatRecord]", {}},

      // Content without the documented shape: the placeholder, and only what could be read.
      {"picture", "null", "[picture]", {}},
      {"picture", R"("dc-p")", "[picture]", {}},
      {"picture", R"({"downloadCode":7})", "[picture]", {}},
      {"picture", R"({"downloadCode":""})", "[picture]", {}},
      {"picture", R"({"pictureDownloadCode":"pdc"})", "[picture]", {}},
      {"audio", R"({"downloadCode":["dc"],"recognition":{"text":"hi"}})", "[voice]", {}},
      {"audio", R"([1,2])", "[voice]", {}},
      {"video", R"({"downloadCode":null})", "[video]", {}},
      {"file", R"({"downloadCode":"dc-f"})", "[file]", {{Kind::File, "dc-f", std::nullopt}}},
      {"file", R"({"downloadCode":"dc-f","fileName":42})", "[file]", {{Kind::File, "dc-f", std::nullopt}}},
      {"file", "true", "[file]", {}},
      {"richText", "null", "[rich text]", {}},
      {"richText", R"({"richText":[]})", "[rich text]", {}},
      {"richText", R"({"richText":{"text":"not a list"}})", "[rich text]", {}},
      {"richText", R"({"richText":[" ",3,null,{"text":5},{"type":"picture"},{"type":"emoji","text":" "}]})", "[picture]",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.msgtype) + " " + c.content);
    const auto content = read_content(c.msgtype, Json::parse(c.content));
    EXPECT_EQ(content.body, c.body);
    EXPECT_EQ(content.attachments, c.attachments);
  }
}

TEST(RobotContent, ArrivesThroughTheRobotMessageWhateverItsShape) {
  const auto message = RobotMessage::parse(
      R"({"msgtype":"picture","content":{"downloadCode":"dc"},"msgId":"m1","senderStaffId":"0420","createAt":5000})");
  ASSERT_TRUE(message.has_value()) << message.error();
  const auto inbound = to_inbound(*message);
  ASSERT_TRUE(inbound.has_value());
  EXPECT_EQ(*inbound, (Inbound{Text{"[picture]"}, Address{"0420", std::nullopt, false}, "m1", 5, false, {picture("dc")}}));

  for (const char* content : {"null", "3", R"("text")", "[]"}) {
    SCOPED_TRACE(content);
    const auto odd = RobotMessage::parse(std::string(R"({"msgtype":"file","content":)") + content + "}");
    ASSERT_TRUE(odd.has_value()) << odd.error();
    EXPECT_EQ(std::get<Text>(to_inbound(*odd)->body).text, "[file]");
  }
}

TEST(RobotContent, MessagesWithoutIdDifferByTheirDownloadCodes) {
  RobotMessage first;
  first.msgtype = "picture";
  first.conversation_id = "cid";
  first.sender_staff_id = "0420";
  first.content = Json{{"downloadCode", "dc-1"}};
  RobotMessage second = first;
  second.content = Json{{"downloadCode", "dc-2"}};
  const auto id = to_inbound(first)->platform_id;
  EXPECT_TRUE(id.starts_with("derived-"));
  EXPECT_EQ(to_inbound(first)->platform_id, id);
  EXPECT_NE(to_inbound(second)->platform_id, id);
}

}  // namespace
}  // namespace comms_adapter::dingtalk::wire
