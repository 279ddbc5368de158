#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "listen_fixture.hpp"

// `reply` against the sandbox and a real listen: through the message's session webhook while it
// lasts, with the asker @-mentioned in a group; through the robot's sends after; never to a
// webhook anywhere but DingTalk's host.
namespace corvel_dingtalk {
namespace {

using Json = nlohmann::json;
using corvel_dingtalk_test::Listen;
using corvel_dingtalk_test::rows_in;
using corvel_dingtalk_test::wait_for_rows;

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Reply : public Listen {
 protected:
  // Pushes one message through a running listen and waits until it is journaled (the journal also
  // holds the replies sent so far, so the wait is for one row more than before).
  void receive(const Json& fields) {
    const std::int64_t before = std::filesystem::exists(program_.journal_file()) ? rows_in(program_.journal_file()) : 0;
    ++received_;
    auto child = start();
    push(fields.dump());
    ASSERT_TRUE(wait_for_rows(program_.journal_file(), before + 1));
    stop(child);
    for (auto& token : session_tokens()) tokens_seen_.push_back(std::move(token));
  }
  Json sent() const { return Json::parse(program_.sandbox.get_control("messages").body).at("messages"); }
  // The session token of every message pushed, which no output may show.
  std::vector<std::string> session_tokens() const {
    std::vector<std::string> tokens;
    const auto pushes = Json::parse(program_.sandbox.get_control("stream/pushes").body);
    for (const auto& push : pushes.at("pushes")) {
      const auto frame = Json::parse(push.value("text", std::string("{}")), nullptr, false);
      if (!frame.is_object() || !frame.contains("data")) continue;
      const auto data = Json::parse(frame["data"].get<std::string>(), nullptr, false);
      const std::string url = data.is_object() ? data.value("sessionWebhook", "") : "";
      if (const auto at = url.find("session="); at != std::string::npos) tokens.push_back(url.substr(at + 8));
    }
    return tokens;
  }
  void expect_no_session_token_shown() {
    ASSERT_FALSE(tokens_seen_.empty());
    for (const auto& outcome : program_.outcomes) {
      for (const auto& token : tokens_seen_) {
        EXPECT_EQ(outcome.out.find(token), std::string::npos);
        EXPECT_EQ(outcome.err.find(token), std::string::npos);
      }
    }
  }
  // The journal row of the reply.
  Json sent_row() {
    auto recent = program_.run({"recent", "--all", "--json"});
    EXPECT_EQ(recent.status, 0) << recent.err;
    const std::string last = recent.out.substr(recent.out.rfind('\n', recent.out.size() - 2) + 1);
    const auto row = Json::parse(last);
    EXPECT_TRUE(row.at("from_me").get<bool>());
    return row;
  }

  std::int64_t received_ = 0;
  std::vector<std::string> tokens_seen_;
};

struct ReplyCase {
  const char* name;
  bool group;
  std::int64_t expires_in_ms;  // the webhook's time left when the message arrives
  std::int64_t sandbox_clock_s;  // how far the sandbox's clock moves before the reply
  const char* via;               // how the answer went: the webhook, or the robot's "user"/"group" send
  const char* shown;             // what the conversation shows
  bool warned;                   // said that nobody is @-mentioned
};

TEST_F(Reply, AnswersInTheMessagesConversationBeforeAndAfterItsWebhookExpires) {
  const ReplyCase cases[] = {
      {"one-to-one, webhook valid", false, 5'400'000, 0, "sessionWebhook", "on it", false},
      {"group, webhook valid: the asker is mentioned", true, 5'400'000, 0, "sessionWebhook", "@staff-0002 on it", false},
      {"one-to-one, webhook expired", false, -1000, 0, "user", "on it", false},
      {"group, webhook expired: no mention", true, -1000, 0, "group", "on it", true},
      // Known only when the webhook answers 300001: the robot's send cannot mention either.
      {"group, DingTalk says expired", true, 5'400'000, 6000, "group", "on it", true},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    program_.sandbox.post_control("reset");
    const std::string id = std::string("q-") + std::to_string(received_);
    Json fields{{"msgId", id}, {"senderStaffId", "staff-0002"}, {"text", "deploy?"},
                {"sessionWebhookExpiredTime", now_millis() + c.expires_in_ms}};
    if (c.group) fields.update(Json{{"conversationType", "2"}, {"conversationId", "cidSandboxGroup01"}});
    receive(fields);
    program_.sandbox.post_control("clock", R"({"advanceSeconds":)" + std::to_string(c.sandbox_clock_s) + "}");

    auto replied = program_.run({"reply", id, "on it"});
    EXPECT_EQ(replied.status, 0) << replied.err;
    EXPECT_TRUE(replied.out.starts_with("accepted ")) << replied.out;
    EXPECT_EQ(replied.err.find("without @-mentioning staff-0002") != std::string::npos, c.warned) << replied.err;
    program_.sandbox.post_control("clock", R"({"advanceSeconds":)" + std::to_string(-c.sandbox_clock_s) + "}");

    const Json messages = sent();
    ASSERT_FALSE(messages.empty());
    const Json& answer = messages.back();
    const std::string via = answer.value("via", answer.value("kind", ""));
    EXPECT_EQ(via, c.via);
    const std::string shown = answer.contains("content") && answer["content"].is_object()
                                  ? answer["content"].value("content", "")
                                  : answer.value("content", "");
    EXPECT_TRUE(shown.ends_with(c.shown)) << shown;
    // A name in plain text is no mention: it is there only where the webhook highlights it.
    const bool named = std::string_view(c.shown).contains("@staff-0002");
    EXPECT_EQ(shown.contains("@staff-0002"), named) << shown;
    if (via == "sessionWebhook") {
      EXPECT_EQ(answer.at("mentioned"), c.group ? Json::array({"staff-0002"}) : Json::array());
    }
    const Json row = sent_row();
    EXPECT_TRUE(row.at("body").get<std::string>().ends_with(c.shown)) << row;
    EXPECT_EQ(row.at("body").get<std::string>().contains("@staff-0002"), named) << row;
    EXPECT_EQ(row.value("reply_to", Json()), (Json{{"id", id},
                              {"from", c.group ? "cidSandboxGroup01:staff-0002" : "staff-0002"},
                              {"display", "Sandbox User"},
                              {"body", "deploy?"}}));
  }
  expect_no_session_token_shown();
}

TEST_F(Reply, NeverPostsToAWebhookOffDingTalksHost) {
  const auto port = program_.sandbox.base_url().substr(program_.sandbox.base_url().rfind(':') + 1);
  const std::string elsewhere[] = {
      "https://attacker.example/robot/sendBySession?session=s1",
      "http://127.0.0.2:" + port + "/oapi/robot/sendBySession?session=s2",
      program_.sandbox.base_url() + "/robot/sendBySession?session=s3",  // not under the older host's base
      "not a url session=s4",
  };
  for (const auto& url : elsewhere) {
    SCOPED_TRACE(url);
    const std::string id = "far-" + std::to_string(received_);
    receive(Json{{"msgId", id}, {"senderStaffId", "staff-0001"}, {"text", "hi"}, {"sessionWebhook", url},
                 {"sessionWebhookExpiredTime", now_millis() + 5'400'000}});
    auto replied = program_.run({"reply", id, "hello"});
    EXPECT_EQ(replied.status, 1);
    EXPECT_EQ(replied.out, "");
    EXPECT_EQ(replied.err, "corvel-dingtalk: reply: the message's session webhook is not on 127.0.0.1:" + port +
                               "; not posting to it\n");
    EXPECT_EQ(replied.err.find("session="), std::string::npos);
  }
  EXPECT_TRUE(sent().empty());
}

// The URLs carry tokens: once expired they open nothing, and the journal does not keep them.
TEST_F(Reply, ListenForgetsExpiredRoutesWithItsHeartbeat) {
  receive(Json{{"msgId", "old"}, {"senderStaffId", "staff-0001"}, {"text", "hi"},
               {"sessionWebhookExpiredTime", now_millis() - 1000}});
  receive(Json{{"msgId", "live"}, {"senderStaffId", "staff-0001"}, {"text", "hi"},
               {"sessionWebhookExpiredTime", now_millis() + 5'400'000}});
  const auto routes = [this] {
    auto journal = corvel_dingtalk_test::open_journal(program_.journal_file());
    auto select = journal.prepare("SELECT group_concat(platform_id) FROM reply_routes");
    return select && select->step().value_or(false) ? select->column_text(0).value_or("") : std::string("?");
  };
  // Each receive ran a listen of its own, which noted a heartbeat as soon as it connected.
  auto child = start();
  for (int i = 0; i < 250 && routes() != "live"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop(child);
  EXPECT_EQ(routes(), "live");
}

TEST_F(Reply, RefusesWhatItCannotAnswer) {
  receive(Json{{"msgId", "known"}, {"senderStaffId", "staff-0001"}, {"text", "hi"}});
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"reply", "unknown", "x"}, "corvel-dingtalk: reply: the journal has no received message unknown\n"},
      {{"reply", "known"}, "corvel-dingtalk: usage: dingtalk reply [--markdown [--title \"<title>\"]] <message-id> \"<text>\"\n"},
      {{"reply", "--title", "T", "known", "x"},
       "corvel-dingtalk: usage: dingtalk reply [--markdown [--title \"<title>\"]] <message-id> \"<text>\"\n"},
  };
  for (const auto& refusal : refusals) {
    auto outcome = program_.run(refusal.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, refusal.err);
  }
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace corvel_dingtalk
