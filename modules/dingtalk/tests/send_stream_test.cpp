// `send --stream`: answers streamed into AI cards of the sandbox, by the real program, written to
// its standard input as a writer would, piece by piece.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "card_call_budget.hpp"
#include "live_send.hpp"
#include "secret_leak.hpp"
#include "sent_rows.hpp"

namespace corvel_dingtalk {
namespace {

using namespace std::chrono_literals;
using corvel_dingtalk_test::DISCLOSURE;
using corvel_dingtalk_test::expect_no_secret_leaked;
using corvel_dingtalk_test::journal_rows;
using corvel_dingtalk_test::LiveSend;
using corvel_dingtalk_test::statuses_of;
using corvel_dingtalk_test::Json;
using corvel_dingtalk_test::NOTICE;
using corvel_dingtalk_test::SandboxProgram;
using corvel_dingtalk_test::sent_messages;
using corvel_dingtalk_test::Tokens;

const std::string TEMPLATE = "sandbox.ai-card.schema";
const std::string STREAMING_PATH = "/v1.0/card/streaming";
// What DingTalk answers when it throttles the app.
const std::string THROTTLED =
    R"({"path":"/v1.0/card/streaming","status":403,"count":3,)"
    R"("body":{"code":"Forbidden.AccessDenied.QpsLimitForAppkeyAndApi","message":"too many calls"}})";

// The program with a card template configured.
struct CardProgram : SandboxProgram {
  // Set in the constructor so that each run, LiveSend's included, finds a template and takes the
  // card path instead of the markdown one.
  CardProgram() { env["CORVEL_DINGTALK_CARD_TEMPLATE"] = TEMPLATE; }

  Json cards() const { return Json::parse(sandbox.get_control("cards").body)["cards"]; }
  // Waits until the one card is delivered and has had its first streaming call.
  bool delivered_and_streamed_once() const {
    return sandbox.wait_for("cards", [](const std::string& body) {
      const Json cards = Json::parse(body)["cards"];
      return cards.size() == 1 && cards[0]["streamCalls"] == 1;
    });
  }
  Json streaming_statuses() const {
    Json statuses = Json::array();
    const Json requests = Json::parse(sandbox.get_control("requests?path=" + STREAMING_PATH).body)["requests"];
    for (const auto& request : requests) {
      statuses.push_back(request["status"]);
    }
    return statuses;
  }
};

TEST(SendStream, DeliversStreamsAndFinishesACardForAPersonAndForAGroup) {
  for (const std::string to : {"staff-0001", "cidSandboxGroup01"}) {
    SCOPED_TRACE(to);
    CardProgram program;
    // The first answer of the day opens with the disclosure; the second does not.
    const std::string answers[] = {"# Result\nThe build is green.\n\n- 12 tests\n- 0 failures\n", "And deployed."};
    // Both answers go through the same program, so the second finds the disclosure already made:
    // no notice, and no disclosure in the card.
    for (int n = 0; n < 2; ++n) {
      auto outcome = program.run_with_input({"send", "--stream", to, "-"}, answers[n]);
      ASSERT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(outcome.err, n == 0 ? NOTICE : "");
      const Json card = program.cards().at(n);
      EXPECT_EQ(outcome.out, "accepted " + card["outTrackId"].get<std::string>() + "\n");
      EXPECT_EQ(card["template"], TEMPLATE);
      EXPECT_EQ(card["space"], to.starts_with("cid") ? "IM_GROUP" : "IM_ROBOT");
      EXPECT_EQ(card["to"], to);
      // The preview comes from the answer and not from the disclosure above it: the heading text
      // for the first, the whole line for the second.
      EXPECT_EQ(card["preview"]["ZH_CN"], n == 0 ? "Result" : "And deployed.");
      EXPECT_EQ(card["finalized"], true);
      // Processing when delivered, finished at the end; typing in between when the text came in pieces.
      const auto statuses = statuses_of(card);
      // The ends alone are checked, since the states between them depend on how the input happened
      // to arrive.
      EXPECT_EQ(statuses.front(), "1");
      EXPECT_EQ(statuses.back(), "3");
      const std::string shown = n == 0 ? DISCLOSURE + "\n\n" + answers[0] : answers[1];
      EXPECT_EQ(card["content"]["msgContent"], shown);
      const auto rows = journal_rows(program.journal_file());
      ASSERT_EQ(rows.size(), static_cast<std::size_t>(n + 1));
      EXPECT_EQ(rows[n].body, shown);
      EXPECT_EQ(rows[n].platform_id, to + ":" + card["outTrackId"].get<std::string>());
    }
    // The same text given as an argument.
    auto outcome = program.run({"send", "--stream", to, "line one\nline two"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // A single newline inside a paragraph gets two spaces before it, the markdown for a line
    // break; otherwise both lines would be shown as one.
    EXPECT_EQ(program.cards().at(2)["content"]["msgContent"], "line one  \nline two");
    // Cards are not listed among the robot messages, so an empty list shows that nothing was sent
    // a second time as text.
    EXPECT_TRUE(sent_messages(program).empty());
    expect_no_secret_leaked(program, Tokens::issued);
  }
}

TEST(SendStream, AFastWriterIsCoalescedUnderThePerCardCapAndNothingIsLost) {
  CardProgram program;
  LiveSend send(program, "staff-0002");
  std::string written;
  for (int piece = 0; piece < 150; ++piece) {
    // Every tenth piece ends a paragraph, so the stream has both spaces and blank lines at its
    // piece boundaries.
    const std::string text = "word" + std::to_string(piece) + (piece % 10 == 9 ? "\n\n" : " ");
    send.write(text);
    written += text;
    std::this_thread::sleep_for(10ms);
  }
  auto outcome = send.wait();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const Json card = program.cards().at(0);
  EXPECT_EQ(card["content"]["msgContent"], DISCLOSURE + "\n\n" + written);
  const auto& calls = card["streamCallMicros"];
  // 150 pieces over about 1.5 s: a handful of calls, never two within a third of a second.
  EXPECT_GE(calls.size(), 2u);
  // At 300 ms apart, 1.5 s has room for about five calls; the bound leaves space for a slow
  // machine while still ruling out a call for each piece.
  EXPECT_LT(calls.size(), 12u);
  // Stops short of the last call, the one that closes the card, so the gap before it is not held
  // to the cap. With two calls there is no gap to check.
  for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
    // Measured where the calls arrive, so with a little jitter.
    EXPECT_GE(calls[i].get<std::int64_t>() - calls[i - 1].get<std::int64_t>(), 300'000) << "call " << i;
  }
  expect_no_secret_leaked(program, Tokens::issued);
}

TEST(SendStream, ThrottlingIsWaitedOutWithTheNewestText) {
  CardProgram program;
  // Posted before the program starts, so the first three streaming calls are the ones refused.
  program.sandbox.post_control("script", THROTTLED);
  LiveSend send(program, "staff-0001");
  std::string written;
  // 20 pieces at 100 ms take about 2 s, so text can still arrive while calls are being refused.
  for (int piece = 0; piece < 20; ++piece) {
    const std::string text = "part " + std::to_string(piece) + "\n\n";
    send.write(text);
    written += text;
    std::this_thread::sleep_for(100ms);
  }
  auto outcome = send.wait();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const Json statuses = program.streaming_statuses();
  // Three refusals and at least one call that went through; the ASSERT also guards the indexing
  // below.
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], 403);
  EXPECT_EQ(statuses[1], 403);
  EXPECT_EQ(statuses[2], 403);
  EXPECT_EQ(statuses.back(), 200);
  const Json card = program.cards().at(0);
  EXPECT_EQ(card["finalized"], true);
  // Text that was in a refused call is not lost: the card ends with everything written.
  EXPECT_EQ(card["content"]["msgContent"], DISCLOSURE + "\n\n" + written);
  EXPECT_EQ(statuses_of(card).back(), "3");
}

TEST(SendStream, EveryWayOfEndingFinalisesTheCard) {
  const std::string bad_input = "\n\n[the answer broke off here: standard input is not valid UTF-8]";
  const std::string refusal = "streaming into the card: dingtalk refused (400 card.gone): the card is gone";
  const struct {
    const char* name;
    std::string ending;  // after "half of it" has been streamed: "eof", a signal, "bad-utf8" or "refused"
    int status;
    std::string final_status;
    std::string shown;  // after the disclosure
    std::string err;    // after the notice
  } cases[] = {
      {"end of input", "eof", 0, "3", "half of it", ""},
      {"SIGTERM", "sigterm", 0, "3", "half of it", ""},
      {"SIGINT", "sigint", 0, "3", "half of it", ""},
      {"SIGHUP", "sighup", 0, "3", "half of it", ""},
      {"broken input", "bad-utf8", 1, "5", "half of it" + bad_input,
       "corvel-dingtalk: standard input is not valid UTF-8\n"},
      {"a card that refuses an update", "refused", 1, "5",
       "half of it and more\n\n[the answer broke off here: " + refusal + "]", "corvel-dingtalk: " + refusal + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardProgram program;
    LiveSend send(program, "staff-0003");
    send.write("half of it");
    ASSERT_TRUE(program.delivered_and_streamed_once());
    if (c.ending == "sigterm") ::kill(send.pid(), SIGTERM);
    if (c.ending == "sigint") ::kill(send.pid(), SIGINT);
    if (c.ending == "sighup") ::kill(send.pid(), SIGHUP);
    if (c.ending == "bad-utf8") send.write("\xff more");
    if (c.ending == "refused") {
      program.sandbox.post_control("script", R"({"path":"/v1.0/card/streaming","status":400,)"
                                             R"("body":{"code":"card.gone","message":"the card is gone"}})");
      send.write(" and more");
      ASSERT_TRUE(program.sandbox.wait_for("requests?path=" + STREAMING_PATH, [](const std::string& body) {
        return Json::parse(body)["requests"].size() == 2;
      }));
    }
    auto outcome = send.wait();
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, NOTICE + c.err);
    const Json card = program.cards().at(0);
    EXPECT_EQ(card["finalized"], true);
    EXPECT_EQ(statuses_of(card).back(), c.final_status);
    EXPECT_EQ(card["content"]["msgContent"], DISCLOSURE + "\n\n" + c.shown);
    const auto rows = journal_rows(program.journal_file());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, DISCLOSURE + "\n\n" + c.shown);
  }
}

TEST(SendStream, ARefusedFinaliseIsRetriedThenReported) {
  const struct {
    const char* name;
    // Two refusals are fewer than the program's attempts, so it recovers; twenty are more, so it
    // gives up and the card stays open.
    int refusals;
    int status;
    bool finalized;
  } cases[] = {{"refused twice", 2, 0, true}, {"refused for good", 20, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardProgram program;
    program.sandbox.post_control("script", R"({"path":"/v1.0/card/streaming","status":500,"count":)" +
                                               std::to_string(c.refusals) +
                                               R"(,"body":{"code":"ServiceUnavailable","message":"busy"}})");
    auto outcome = program.run({"send", "--stream", "staff-0001", "the answer"});
    EXPECT_EQ(outcome.status, c.status);
    const Json card = program.cards().at(0);
    EXPECT_EQ(card["finalized"], c.finalized);
    const std::string id = card["outTrackId"];
    // Printed in both cases, because the card was delivered before its text could not be
    // completed.
    EXPECT_EQ(outcome.out, "accepted " + id + "\n");
    if (c.finalized) {
      EXPECT_EQ(outcome.err, NOTICE);
      EXPECT_EQ(card["content"]["msgContent"], DISCLOSURE + "\n\nthe answer");
    } else {
      // The message names the card by the same id as standard output, so the open card can be
      // found.
      EXPECT_EQ(outcome.err, NOTICE + "corvel-dingtalk: the card " + id +
                                 " could not be finished: transport: streaming into the card: dingtalk server "
                                 "error 500 (ServiceUnavailable): busy\n");
    }
    // Written down either way: the card was delivered.
    EXPECT_EQ(journal_rows(program.journal_file()).size(), 1u);
  }
}

// A token revoked mid-answer (DingTalk refuses it before its time) costs one fresh token, not the answer.
TEST(SendStream, ARevokedTokenMidStreamIsReplacedAndTheAnswerCompletes) {
  CardProgram program;
  LiveSend send(program, "staff-0001");
  send.write("first part");
  ASSERT_TRUE(program.delivered_and_streamed_once());
  ASSERT_EQ(program.sandbox.post_control("tokens/revoke").status, 200);
  send.write(", second part");
  auto outcome = send.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, NOTICE);
  const Json card = program.cards().at(0);
  EXPECT_EQ(card["finalized"], true);
  EXPECT_EQ(statuses_of(card).back(), "3");
  EXPECT_EQ(card["content"]["msgContent"], DISCLOSURE + "\n\nfirst part, second part");
  EXPECT_EQ(Json::parse(program.sandbox.get_control("requests?path=/v1.0/oauth2/accessToken").body)["requests"].size(),
            2u);
  expect_no_secret_leaked(program, Tokens::issued);
}

// With the card API silent, a stop still ends the run within its own bound (10 s for everything
// after the signal), not after six finalising attempts of a step timeout each.
TEST(SendStream, AStopWhileTheCardApiIsSilentEndsWithinItsBound) {
  CardProgram program;
  LiveSend send(program, "staff-0002");
  send.write("half of it");
  ASSERT_TRUE(program.delivered_and_streamed_once());
  for (const std::string& path : {STREAMING_PATH, std::string("/v1.0/card/instances")}) {
    program.sandbox.post_control("script", R"({"path":")" + path + R"(","delayMs":120000,"count":50})");
  }
  send.write(" and more");
  const auto stopped_at = std::chrono::steady_clock::now();
  ::kill(send.pid(), SIGTERM);
  auto outcome = send.wait();
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  // A correctness bound, generous for a loaded machine: the old code took minutes.
  EXPECT_LT(took, 30s);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.err.contains("could not be finished: transport: streaming into the card: no answer within the "
                                   "10 s a stop allows"))
      << outcome.err;
  // The card was delivered: its row is written whatever became of the finish.
  EXPECT_EQ(journal_rows(program.journal_file()).size(), 1u);
}

// Milliseconds since the epoch of the sandbox's "2026-12-14T15:00:00.123Z".
std::int64_t sandbox_millis(const std::string& time) {
  std::tm utc{};
  int millis = 0;
  std::sscanf(time.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
              &utc.tm_min, &utc.tm_sec, &millis);
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&utc)) * 1000 + millis;
}

// Twenty answers at once: every card call (deliveries, status changes, streaming) waits its turn
// of the fleet's 10 calls a second, as the sandbox sees them arrive.
TEST(SendStream, ConcurrentRunsShareTheFleetsCardCallBudget) {
  CardProgram program;
  std::vector<corvel_test::Child> runs;
  for (int n = 0; n < 20; ++n) {
    runs.emplace_back(program.invocation({"send", "--stream", "staff-000" + std::to_string(1 + n % 3),
                                          "answer " + std::to_string(n)}));
  }
  for (auto& run : runs) {
    const auto outcome = program.record(run.wait());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
  }
  std::vector<std::int64_t> calls;
  const Json requests = Json::parse(program.requests())["requests"];
  for (const auto& request : requests) {
    if (request["path"].get<std::string>().starts_with("/v1.0/card/")) {
      calls.push_back(sandbox_millis(request["time"]));
    }
  }
  ASSERT_GE(calls.size(), 60u);  // a delivery, the finished text and the finished status each
  std::ranges::sort(calls);
  // Turns are at most ten a second, so any twenty-one calls in a row were given turns at least two
  // seconds apart; asking only one second of their arrivals leaves a whole second for the time
  // between a run's turn and its call's arrival on a loaded machine. Without the budget, thirty
  // arrive within one second.
  const std::size_t window = 2 * FLEET_CARD_CALLS_PER_SECOND;
  for (std::size_t i = 0; i + window < calls.size(); ++i) {
    EXPECT_GE(calls[i + window] - calls[i], 1000) << "calls " << i << " to " << i + window;
  }
  EXPECT_EQ(program.cards().size(), 20u);
}

// Built on the plain SandboxProgram, which sets no template. The warning comes ahead of the
// notice, and the answer is sent in one message after the input has ended.
TEST(SendStream, WithoutATemplateTheWholeAnswerGoesAsMarkdown) {
  SandboxProgram program;
  auto outcome = program.run_with_input({"send", "--stream", "staff-0001", "-"}, "# Done\nall green");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err,
            "corvel-dingtalk: warning: CORVEL_DINGTALK_CARD_TEMPLATE is not set: the answer goes as markdown once it "
            "is complete\n" +
                NOTICE);
  const Json sent = sent_messages(program);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["msgKey"], "sampleMarkdown");
  EXPECT_EQ(Json::parse(sent[0]["msgParam"].get<std::string>())["text"], DISCLOSURE + "\n\n# Done\nall green");
  // No card may be created on this path, not even an empty one.
  EXPECT_EQ(Json::parse(program.sandbox.get_control("cards").body)["cards"].size(), 0u);
  expect_no_secret_leaked(program, Tokens::issued);
}

TEST(SendStream, NothingIsDeliveredForAnInputThatNeverHadText) {
  CardProgram program;
  const struct {
    std::string input;
    std::string err;
  } cases[] = {{"", "corvel-dingtalk: standard input is empty: nothing to send\n"},
               {"\xff", "corvel-dingtalk: standard input is not valid UTF-8\n"}};
  for (const auto& c : cases) {
    auto outcome = program.run_with_input({"send", "--stream", "staff-0001", "-"}, c.input);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.err);
  }
  EXPECT_TRUE(program.cards().empty());
  EXPECT_TRUE(journal_rows(program.journal_file()).empty());
}

}  // namespace
}  // namespace corvel_dingtalk
