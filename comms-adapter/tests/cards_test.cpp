// The card calls' bodies, their configuration and the reading of throttling: pure, no traffic.

#include "comms_adapter/dingtalk/cards.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace comms_adapter::dingtalk {
namespace {

TEST(Cards, DeliveryBodiesForAPersonAndAGroup) {
  CardTemplate card;
  card.id = "tpl.schema";
  EXPECT_EQ(card_delivery_body(card, Address{"staff-1", std::nullopt, false}, "robot", "corvel-1", "Hi"),
            R"({"cardTemplateId":"tpl.schema","outTrackId":"corvel-1","callbackType":"STREAM",)"
            R"("cardData":{"cardParamMap":{"msgContent":"","flowStatus":"1"}},"userIdType":1,)"
            R"("openSpaceId":"dtv1.card//IM_ROBOT.staff-1",)"
            R"("imRobotOpenSpaceModel":{"supportForward":true,"lastMessageI18n":{"ZH_CN":"Hi","EN_US":"Hi"}},)"
            R"("imRobotOpenDeliverModel":{"robotCode":"robot","spaceType":"IM_ROBOT"}})");
  EXPECT_EQ(card_delivery_body(card, Address{"cidG", std::nullopt, true}, "robot", "corvel-2", "Hi"),
            R"({"cardTemplateId":"tpl.schema","outTrackId":"corvel-2","callbackType":"STREAM",)"
            R"("cardData":{"cardParamMap":{"msgContent":"","flowStatus":"1"}},"userIdType":1,)"
            R"("openSpaceId":"dtv1.card//IM_GROUP.cidG",)"
            R"("imGroupOpenSpaceModel":{"supportForward":true,"lastMessageI18n":{"ZH_CN":"Hi","EN_US":"Hi"}},)"
            R"("imGroupOpenDeliverModel":{"robotCode":"robot"}})");
}

TEST(Cards, StreamingAndVariableBodies) {
  EXPECT_EQ(card_streaming_body("corvel-1", "g1", "msgContent", "so far", StreamEnd::Finalize),
            R"({"outTrackId":"corvel-1","guid":"g1","key":"msgContent","content":"so far","isFull":true,)"
            R"("isFinalize":true,"isError":false})");
  EXPECT_EQ(card_variable_body("corvel-1", "flowStatus", "3"),
            R"({"outTrackId":"corvel-1","cardData":{"cardParamMap":{"flowStatus":"3"}},)"
            R"("cardUpdateOptions":{"updateCardDataByKey":true}})");
  EXPECT_NE(new_out_track_id(), new_out_track_id());
  EXPECT_EQ(new_out_track_id().size(), 7u + 32u);
}

TEST(Cards, ThrottlingIsAQpsLimitRefusalOrARateLimit) {
  EXPECT_TRUE(is_throttled(Error::rejected("Forbidden.AccessDenied.QpsLimitForAppkeyAndApi: too fast — …")));
  EXPECT_TRUE(is_throttled(Error::transport("rate limited (x): y")));
  EXPECT_FALSE(is_throttled(Error::rejected("Forbidden.AccessDenied.AccessTokenPermissionDenied: no scope — …")));
  EXPECT_FALSE(is_throttled(Error::transport("connecting: refused")));
}

TEST(Cards, TemplateFromTheEnvironment) {
  const struct {
    const char* name;
    const char* id;
    const char* content;
    const char* status;
    const char* values;
    std::string expected;  // "none", an error, or "id content status processing typing finished failed"
  } cases[] = {
      {"unset", nullptr, nullptr, nullptr, nullptr, "none"},
      {"empty", "", "x", nullptr, nullptr, "none"},
      {"defaults", "tpl", nullptr, nullptr, nullptr, "tpl msgContent flowStatus 1 2 3 5"},
      {"names and values", "tpl", "answer", "state", "P,T,F,X", "tpl answer state P T F X"},
      {"too few values", "tpl", nullptr, nullptr, "1,2,3",
       "CORVEL_DINGTALK_CARD_STATUS_VALUES must be four non-empty values, processing,typing,finished,failed"},
      {"an empty value", "tpl", nullptr, nullptr, "1,,3,5",
       "CORVEL_DINGTALK_CARD_STATUS_VALUES must be four non-empty values, processing,typing,finished,failed"},
  };
  const auto set = [](std::string_view name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(std::string(name).c_str());
    } else {
      ::setenv(std::string(name).c_str(), value, 1);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(CARD_TEMPLATE_VARIABLE, c.id);
    set(CARD_CONTENT_KEY_VARIABLE, c.content);
    set(CARD_STATUS_KEY_VARIABLE, c.status);
    set(CARD_STATUS_VALUES_VARIABLE, c.values);
    auto card = CardTemplate::from_environment();
    std::string got = !card ? card.error()
                      : !*card ? "none"
                               : (*card)->id + " " + (*card)->content_key + " " + (*card)->status_key + " " +
                                     (*card)->statuses.processing + " " + (*card)->statuses.typing + " " +
                                     (*card)->statuses.finished + " " + (*card)->statuses.failed;
    EXPECT_EQ(got, c.expected);
  }
  for (auto name : {CARD_TEMPLATE_VARIABLE, CARD_CONTENT_KEY_VARIABLE, CARD_STATUS_KEY_VARIABLE,
                    CARD_STATUS_VALUES_VARIABLE}) {
    set(name, nullptr);
  }
}

}  // namespace
}  // namespace comms_adapter::dingtalk
