/*
 * Pushes messages of varied msgtypes through a sandbox into a running listen process, then
 * compares everything that can be observed with text built from one table. Each case in the table
 * holds the JSON to send, the body it should become and the attachments it should leave. The test
 * waits until the rows are stored, stops the process, and checks the journal, the echo on stderr
 * and four listings. Since the listings are compared as whole strings, the order of the table is
 * also the expected order of the rows.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "json_text.hpp"
#include "corvel_core/config/senders.hpp"
#include "journal/attachments.hpp"
#include "journal_fixture.hpp"
#include "sandbox_program.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_core::config::senders::banner;
using corvel_core::config::senders::Role;
using corvel_dingtalk_test::SandboxProgram;
using namespace std::chrono_literals;

// A body as the text listings show it: continuation lines indented by two spaces.
// A body as the text listings show it: each further line indented; as listen echoes it: on one line.
std::string with_line_feeds_as(const std::string& body, const std::string& line_feed) {
  std::string listed;
  for (const char c : body) listed += c == '\n' ? line_feed : std::string(1, c);
  return listed;
}
// The line feed is kept, so "a\nb" takes two lines, the second starting with two spaces.
std::string as_listed(const std::string& body) { return with_line_feeds_as(body, "\n  "); }
std::string as_echoed(const std::string& body) { return with_line_feeds_as(body, "\\u{a}"); }

// One message of each msgtype as DingTalk sends it, pushed through the sandbox into a real listen.
struct MsgtypeCase {
  // Labels the case in failure output; the msgtype that is sent stands in fields.
  const char* name;
  // Spliced in after a comma and before the closing brace, so it must hold at least one key and
  // have no comma at either end.
  std::string fields;  // the message's own keys, added to the sandbox's defaults
  // The expected body with real line feeds; the echo and text forms are derived from it.
  std::string body;
  // What the journal should hold, in message order. When it is empty, the JSON rows must lack the
  // id and attachments keys.
  std::vector<StoredAttachment> attachments;
};

// The text case must stay first, because the test compares the first line of the recent JSON with
// a literal for "plain words" at 1700000000. Its content also shows that outer white space is
// trimmed. In the picture cases the stored code is downloadCode, not pictureDownloadCode. The
// cases with null, an array or wrongly typed values as content still give a placeholder body, but
// no attachment.
std::vector<MsgtypeCase> cases() {
  return {
      {"text", R"("msgtype":"text","text":{"content":"  plain words\n"})", "plain words", {}},
      {"richText",
       R"("msgtype":"richText","content":{"richText":[{"text":"see "},)"
       R"({"type":"picture","downloadCode":"dc-r1","pictureDownloadCode":"pdc-r1"},{"text":"\nand "},)"
       R"({"type":"picture","downloadCode":"dc-r2"}]})",
       "see [picture]\nand [picture]",
       {{"picture", std::nullopt, "dc-r1"}, {"picture", std::nullopt, "dc-r2"}}},
      {"picture", R"("msgtype":"picture","content":{"downloadCode":"dc-p","pictureDownloadCode":"pdc-p"})", "[picture]",
       {{"picture", std::nullopt, "dc-p"}}},
      {"audio", R"("msgtype":"audio","content":{"downloadCode":"dc-a","recognition":"call me","duration":3000})",
       "[voice] call me", {{"audio", std::nullopt, "dc-a"}}},
      {"audio without recognition", R"("msgtype":"audio","content":{"downloadCode":"dc-a2","duration":1000})", "[voice]",
       {{"audio", std::nullopt, "dc-a2"}}},
      {"video", R"("msgtype":"video","content":{"downloadCode":"dc-v","duration":9,"videoType":"mp4"})", "[video]",
       {{"video", std::nullopt, "dc-v"}}},
      {"file", R"("msgtype":"file","content":{"downloadCode":"dc-f","fileName":"plan.pdf","spaceId":"1","fileId":"2"})",
       "[file: plan.pdf]", {{"file", "plan.pdf", "dc-f"}}},
      {"unknown", R"("msgtype":"unknownMsgType","content":{"whatever":true})", "[unsupported message: unknownMsgType]", {}},
      {"picture without content", R"("msgtype":"picture","content":null)", "[picture]", {}},
      {"file of the wrong shape", R"("msgtype":"file","content":["dc-x"])", "[file]", {}},
      {"audio of the wrong types", R"("msgtype":"audio","content":{"downloadCode":5,"recognition":[]})", "[voice]", {}},
      {"empty rich text", R"("msgtype":"richText","content":{"richText":[]})", "[rich text]", {}},
  };
}

// One msgId for each case, by index; a thirteenth case needs a thirteenth id here.
const char* const IDS[] = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10", "m11"};
std::string id_of(std::size_t i) { return IDS[i]; }
// Seconds, one apart, so that every message has its own time. Case 3 is sent with createAt
// 1700000003000, in milliseconds, and listed with "at":1700000003.
std::int64_t at_of(std::size_t i) { return 1700000000 + static_cast<std::int64_t>(i); }

// The keys a row with attachments gets after its usual ones.
std::string attachment_keys(std::size_t i, const MsgtypeCase& c) {
  // A row without attachments gets neither key, not an empty list.
  if (c.attachments.empty()) return "";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& a : c.attachments) {
    // A missing name is written as null rather than left out, and the download code is not listed.
    // Case 2 gives ,"id":"m2","attachments":[{"kind":"picture","name":null}].
    list.push_back({{"kind", a.kind}, {"name", a.name ? nlohmann::ordered_json(*a.name) : nlohmann::ordered_json()}});
  }
  return ",\"id\":\"" + id_of(i) + "\",\"attachments\":" + list.dump();
}

using corvel_dingtalk_test::json_text;

TEST(ListenMsgtypes, EveryMsgtypeReachesTheJournalAndEveryListing) {
  SandboxProgram program;
  // Written before listen starts. The owner role is what the inbox rows later show as [owner] and
  // as the two may_ flags.
  corvel_test::write_file(program.allowlist_file(), R"({"senders": {"staff-0001": {"role": "owner"}}})");
  const auto all = cases();
  // id_of does not check its index, so a table longer than IDS has to stop the test here.
  ASSERT_LE(all.size(), std::size(IDS));

  corvel_test::Child listen(program.invocation({"listen"}));
  ASSERT_TRUE(program.sandbox.wait_for_connections(1));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string message = R"({"msgId":")" + id_of(i) + R"(","senderStaffId":"staff-0001","senderNick":"Ann",)" +
                                R"("createAt":)" + std::to_string(at_of(i) * 1000) + "," + all[i].fields + "}";
    auto reply = program.sandbox.post_control("stream/message", message);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  ASSERT_TRUE(program.sandbox.wait_for_acks(static_cast<unsigned>(all.size())));
  // An acknowledgement does not prove that the row is stored, so the journal is polled, with
  // sleeps of up to 10 s in all (500 times 20 ms). A failed query counts as not ready yet. Running
  // out of attempts is not reported here; the comparisons below then fail.
  for (int i = 0; i < 500; ++i) {
    auto journal = corvel_dingtalk_test::open_journal(program.journal_file());
    auto count = journal.prepare("SELECT count(*) FROM messages");
    if (count && count->step().value_or(false) && count->column_int64(0) == static_cast<std::int64_t>(all.size())) break;
    std::this_thread::sleep_for(20ms);
  }
  // The process is ended before its stderr is compared, so that the record holds everything it
  // printed.
  kill(listen.pid(), SIGTERM);
  const auto stopped = program.record(listen.wait());
  ASSERT_EQ(stopped.status, 0) << stopped.err;

  std::string listen_lines = "listening (stream mode); messages → " + program.journal_file().string() + "\n";
  std::string recent_text, recent_json, inbox_text, inbox_json;
  const std::string provenance = json_text(banner(Role::Owner, "dingtalk", "staff-0001", "Ann"));
  auto journal = corvel_dingtalk_test::open_journal(program.journal_file());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const MsgtypeCase& c = all[i];
    SCOPED_TRACE(c.name);
    auto stored = attachments_of(journal, id_of(i));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, c.attachments);
    listen_lines += "← Ann: " + as_echoed(c.body) + "\n";
    recent_text += "← Ann: " + as_listed(c.body) + "\n";
    inbox_text += "[owner] Ann: " + as_listed(c.body) + "\n";
    const std::string common = R"({"from":"staff-0001","display":"Ann","body":)" + json_text(c.body) +
                               R"(,"at":)" + std::to_string(at_of(i));
    recent_json += common + R"(,"from_me":false,"group":false)" + attachment_keys(i, c) + "}\n";
    inbox_json += common + R"(,"group":false,"role":"owner","may_inject":true,"may_command_fleet":true,"provenance":)" +
                  provenance + attachment_keys(i, c) + "}\n";
  }
  // The whole of stderr is compared, so an extra warning fails the test as much as a missing echo.
  EXPECT_EQ(stopped.err, listen_lines);
  // The text message's lines are those of any text message before other msgtypes were read.
  EXPECT_EQ(recent_json.substr(0, recent_json.find('\n') + 1),
            R"({"from":"staff-0001","display":"Ann","body":"plain words","at":1700000000,"from_me":false,"group":false})"
            "\n");

  // The order matters for the inbox: a plain inbox run hands messages out, so the --peek listing
  // has to come before the --json one.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } listings[] = {
      {{"recent"}, recent_text},
      {{"recent", "--json"}, recent_json},
      {{"inbox", "--peek"}, inbox_text},
      {{"inbox", "--json"}, inbox_json},
  };
  for (const auto& listing : listings) {
    SCOPED_TRACE(testing::PrintToString(listing.args));
    auto outcome = program.run(listing.args);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, listing.out);
  }
}

}  // namespace
}  // namespace corvel_dingtalk
