#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "listen_fixture.hpp"

// Quoted replies and mentions as a real listen journals them and the listings show them.
namespace corvel_dingtalk {
namespace {

using OrderedJson = nlohmann::ordered_json;
using corvel_dingtalk_test::Listen;
using corvel_dingtalk_test::wait_for_rows;

struct QuoteCase {
  const char* name;
  OrderedJson text;                 // the message's "text", which carries the quote
  OrderedJson extra;                // other keys of the message
  OrderedJson reply_to;             // what the listings show of the quote (null: none)
  std::string quote_line;    // the text listing's line before the message
};

TEST_F(Listen, QuotedRepliesAndMentionsAreJournaledAndListed) {
  corvel_test::write_file(program_.allowlist_file(), R"({"senders": {"staff-0001": {"role": "owner"}}})");
  const std::string long_text(300, 'x');
  const QuoteCase cases[] = {
      {"the quoted message itself, not a quote", OrderedJson{{"content", "the plan is ready"}}, OrderedJson::object(), nullptr, ""},
      {"a quoted text",
       OrderedJson{{"content", "ok, do that"}, {"isReplyMsg", true},
            {"repliedMsg", {{"msgType", "text"}, {"msgId", "q0"}, {"senderStaffId", "staff-0002"}, {"senderNick", "Bo"},
                            {"createdAt", 1}, {"content", {{"content", "ship it?"}}}}}},
       OrderedJson::object(), OrderedJson{{"id", "q0"}, {"from", "staff-0002"}, {"display", "Bo"}, {"body", "ship it?"}},
       "↳ quoting Bo: ship it?\n"},
      {"a quoted markdown answer, its text in content.text",
       OrderedJson{{"content", "yes"}, {"isReplyMsg", true},
            {"repliedMsg", {{"msgType", "markdown"}, {"msgId", "q1"}, {"senderId", "$:LWCP_v1:$bot"},
                            {"senderNick", "Robot"}, {"content", {{"title", "Plan"}, {"text", "# Plan\nstep one"}}}}}},
       OrderedJson::object(), OrderedJson{{"id", "q1"}, {"from", "$:LWCP_v1:$bot"}, {"display", "Robot"}, {"body", "# Plan\nstep one"}},
       "↳ quoting Robot: # Plan\\u{a}step one\n"},
      {"a quoted rich text and a quoted picture",
       OrderedJson{{"content", "this one"}, {"isReplyMsg", true},
            {"repliedMsg", {{"msgType", "richText"}, {"msgId", "q2"},
                            {"content", {{"richText", OrderedJson::array({{{"text", "see "}}, {{"type", "picture"}, {"downloadCode", "dc"}}})}}}}}},
       OrderedJson::object(), OrderedJson{{"id", "q2"}, {"from", nullptr}, {"display", nullptr}, {"body", "see [picture]"}},
       "↳ quoting message q2: see [picture]\n"},
      {"a long quote, cut",
       OrderedJson{{"content", "too long"}, {"isReplyMsg", true},
            {"repliedMsg", {{"msgType", "text"}, {"msgId", "q3"}, {"content", {{"content", long_text}}}}}},
       OrderedJson::object(), OrderedJson{{"id", "q3"}, {"from", nullptr}, {"display", nullptr}, {"body", std::string(199, 'x') + "…"}},
       std::string("↳ quoting message q3: ").append(199, 'x').append("…\n")},
      {"only the id, of a message in the journal: the rest from there",
       OrderedJson{{"content", "agreed"}, {"isReplyMsg", true}}, OrderedJson{{"originalMsgId", "m0"}},
       OrderedJson{{"id", "m0"}, {"from", "staff-0001"}, {"display", "Ann"}, {"body", "the plan is ready"}},
       "↳ quoting Ann: the plan is ready\n"},
      {"only the id, of a message the journal does not have",
       OrderedJson{{"content", "what was that?"}, {"isReplyMsg", true}}, OrderedJson{{"originalMsgId", "gone"}},
       OrderedJson{{"id", "gone"}, {"from", nullptr}, {"display", nullptr}, {"body", nullptr}}, "↳ quoting message gone\n"},
  };
  auto listen = start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    OrderedJson fields{{"msgId", std::string("m").append(std::to_string(i))}, {"senderStaffId", "staff-0001"}, {"senderNick", "Ann"},
                {"createAt", 1700000000000 + static_cast<std::int64_t>(i) * 1000}, {"text", cases[i].text}};
    fields.update(cases[i].extra);
    push(fields.dump());
    // One at a time, so that a quote of an earlier message finds it in the journal.
    ASSERT_TRUE(wait_for_rows(program_.journal_file(), static_cast<std::int64_t>(i) + 1));
  }
  // A group message that mentions two people besides the robot, one of them twice, and one entry
  // without a staff id.
  push(OrderedJson{{"msgId", "g"}, {"senderStaffId", "staff-0001"}, {"senderNick", "Ann"}, {"createAt", 1700000100000},
            {"conversationType", "2"}, {"conversationId", "cidG"}, {"text", "@Bo @Cy look"},
            {"atUsers", OrderedJson::array({{{"dingtalkId", "$:LWCP_v1:$sandboxrobot"}},
                                     {{"dingtalkId", "d1"}, {"staffId", "staff-0002"}},
                                     {{"dingtalkId", "d2"}},
                                     {{"dingtalkId", "d3"}, {"staffId", "staff-0003"}},
                                     {{"dingtalkId", "d1"}, {"staffId", "staff-0002"}}})}}
           .dump());
  ASSERT_TRUE(wait_for_rows(program_.journal_file(), static_cast<std::int64_t>(std::size(cases)) + 1));
  stop(listen);
  program_.run({"allow", "add", "cidG:staff-0001", "--role", "owner"});

  auto json = program_.run({"inbox", "--json", "--peek"});
  auto text = program_.run({"inbox", "--peek"});
  ASSERT_EQ(json.status, 0) << json.err;
  std::vector<OrderedJson> rows;
  for (std::size_t at = 0, end; (end = json.out.find('\n', at)) != std::string::npos; at = end + 1) {
    rows.push_back(OrderedJson::parse(json.out.substr(at, end - at)));
  }
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  std::string expected_text;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(rows[i].value("reply_to", OrderedJson()), cases[i].reply_to);
    EXPECT_EQ(rows[i].back(), cases[i].reply_to.is_null() ? rows[i]["provenance"] : cases[i].reply_to)
        << "reply_to comes after every other key";
    EXPECT_FALSE(rows[i].contains("mentions"));
    expected_text += cases[i].quote_line + "[owner] Ann: " + cases[i].text["content"].get<std::string>() + "\n";
  }
  EXPECT_EQ(rows.back()["mentions"], OrderedJson::array({"staff-0002", "staff-0003"}));
  EXPECT_FALSE(rows.back().contains("reply_to"));
  expected_text += "[owner] Ann: @Bo @Cy look\n";
  EXPECT_EQ(text.out, expected_text);

  auto recent = program_.run({"recent", "--json"});
  EXPECT_NE(recent.out.find(R"("group":false,"reply_to":{"id":"gone","from":null,"display":null,"body":null}})"),
            std::string::npos)
      << recent.out;
}

}  // namespace
}  // namespace corvel_dingtalk
