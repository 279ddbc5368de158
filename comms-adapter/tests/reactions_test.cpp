#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "comms_adapter/dingtalk/reactions.hpp"

// The reaction calls' body: the ids come from the journal, so from the wire, and go in by the JSON
// writer whatever they hold.
namespace comms_adapter::dingtalk {
namespace {

TEST(ReactionBody, HoldsTheIdsAsTheyAreWhateverTheyHold) {
  const struct {
    const char* name;
    std::string message_id;
    std::string conversation_id;
  } cases[] = {
      {"plain", "msgABC==", "cidXYZ=="},
      {"quotes and braces", R"(m","openConversationId":"cidOther"})", "cid\"}"},
      {"back slashes and controls", "m\\\n\x01", "cid\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = nlohmann::ordered_json::parse(
        reaction_body("robot-1", {.message_id = c.message_id, .conversation_id = c.conversation_id, .name = "n"}));
    EXPECT_EQ(body, (nlohmann::ordered_json{{"robotCode", "robot-1"},
                                            {"openMsgId", c.message_id},
                                            {"openConversationId", c.conversation_id},
                                            {"emotionType", 2},
                                            {"emotionName", "n"},
                                            {"textEmotion",
                                             {{"emotionId", "2659900"},
                                              {"emotionName", "n"},
                                              {"text", "n"},
                                              {"backgroundId", "im_bg_1"}}}}));
  }
  // Invalid UTF-8 cannot break the writer: it becomes U+FFFD.
  const auto broken = reaction_body("robot-1", {.message_id = "m\xFF", .conversation_id = "cid", .name = "n"});
  EXPECT_NE(broken.find("\"openMsgId\":\"m\xEF\xBF\xBD\""), std::string::npos) << broken;
}

}  // namespace
}  // namespace comms_adapter::dingtalk
