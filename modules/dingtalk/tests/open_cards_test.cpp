// Streamed cards while they are open, against the sandbox with real listeners and real writers:
// the stop button ends the answer through the journal (the writer sees a broken pipe, the run its
// own exit status), a stranger's stop changes nothing, and a card whose writer died without a word
// is finished by one listener, with its text, the broke-off line and the failed status.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "journal_columns.hpp"
#include "journal_fixture.hpp"
#include "listen_fixture.hpp"
#include "live_send.hpp"
#include "postgres_database.hpp"
#include "sent_rows.hpp"
#include "writer_identity.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::DISCLOSURE;
using corvel_dingtalk_test::Listen;
using corvel_dingtalk_test::LiveSend;
using corvel_dingtalk_test::statuses_of;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* OWNER = "staff-0001";
constexpr const char* STRANGER = "staff-0002";
constexpr const char* ASKER = "staff-0003";
constexpr const char* GROUP = "cidSandboxGroup01";
const std::string BROKE_OFF = "\n\n[the answer broke off here: its writer ended before the answer did]";

class OpenCards : public Listen, public testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      uri_ = corvel_dingtalk_test::create_test_database();
      corvel_dingtalk_test::use_postgres_journal(program_, uri_);
    }
    program_.env["CORVEL_DINGTALK_CARD_TEMPLATE"] = "sandbox.ai-card.schema";
    program_.env["CORVEL_DINGTALK_CARD_SILENCE"] = "3";
    ASSERT_EQ(program_.run({"allow", "add", OWNER, "--role", "owner"}).status, 0);
  }
  sql::Database journal() {
    return uri_.empty() ? corvel_dingtalk_test::open_journal(program_.journal_file())
                        : corvel_dingtalk_test::connect_to_journal(uri_);
  }
  std::vector<std::string> column(const std::string& sql) {
    auto opened = journal();
    return corvel_dingtalk_test::column_of(opened, sql);
  }
  // Waits until card `index` has had its first streaming call; its id.
  std::string streaming_card(std::size_t index = 0) {
    Json found;
    EXPECT_TRUE(program_.sandbox.wait_for("cards", [&](const std::string& body) {
      const Json cards = Json::parse(body)["cards"];
      if (cards.size() <= index || cards[index]["streamCalls"] == 0) return false;
      found = cards[index];
      return true;
    }));
    return found.is_null() ? std::string() : found["outTrackId"].get<std::string>();
  }
  // Waits until card `id` is finalised with the failed status; the sandbox's record of it.
  Json failed_card(const std::string& id, std::chrono::milliseconds patience = 30s) {
    Json found;
    EXPECT_TRUE(program_.sandbox.wait_for(
        "cards",
        [&](const std::string& body) {
          const Json cards = Json::parse(body)["cards"];
          for (const auto& card : cards) {
            if (card["outTrackId"] == id && card["finalized"] == true && statuses_of(card).back() == "5") {
              found = card;
              return true;
            }
          }
          return false;
        },
        patience))
        << "card " << id << " was never finished";
    return found;
  }
  // Waits until the journal no longer records card `id` as open.
  bool record_gone(const std::string& id) {
    return program_.sandbox.wait_for("cards", [&](const std::string&) {
      return column("SELECT card_id FROM open_cards WHERE card_id = '" + id + "'").empty();
    });
  }
  // Finalising streaming calls and status changes the sandbox took for card `id`.
  std::pair<int, int> finishing_calls(const std::string& id, const std::string& status) {
    int finals = 0, statuses = 0;
    const Json requests = Json::parse(program_.requests())["requests"];
    for (const auto& request : requests) {
      const Json body = Json::parse(request["body"].get<std::string>(), nullptr, false);
      if (!body.is_object() || body.value("outTrackId", "") != id) continue;
      if (body.value("isFinalize", false)) ++finals;
      if (body.contains("cardData") && body["cardData"]["cardParamMap"].value("flowStatus", "") == status) ++statuses;
    }
    return {finals, statuses};
  }

  std::string uri_;
};

// A real writer, writing until its pipe breaks, feeds `send --stream` into a group card; the
// asker's stop ends it, a stranger's changes nothing.
TEST_P(OpenCards, TheStopButtonEndsTheStreamAndTheWriterSeesABrokenPipe) {
  auto listener = start({"--quiet"});
  const auto writer_said = program_.root / "writer.txt";
  auto invocation = program_.invocation({"send", "--stream", GROUP, "-", "--asker", ASKER});
  invocation.args.insert(invocation.args.begin(),
                         {"-c",
                          "( trap '' PIPE; i=0; while printf 'part %s\\n\\n' \"$i\"; do i=$((i+1)); sleep 0.05; done; "
                          "echo broken pipe > '" + writer_said.string() + "' ) | exec \"$0\" \"$@\"",
                          invocation.program.string()});
  invocation.program = "/bin/sh";
  corvel_test::Child send(invocation);
  const std::string id = streaming_card();
  ASSERT_FALSE(id.empty());

  tap(id, STRANGER, "stop");
  EXPECT_EQ(column("SELECT user_id || ' ' || outcome FROM card_stop_taps"),
            std::vector<std::string>{std::string(STRANGER) + " refused"});
  EXPECT_EQ(card()["finalized"], false);
  tap(id, ASKER, "stop");

  auto outcome = program_.record(send.wait());
  EXPECT_EQ(outcome.status, 3) << outcome.err;
  EXPECT_EQ(outcome.out, "accepted " + id + "\n");
  EXPECT_TRUE(outcome.err.ends_with("corvel-dingtalk: " + std::string(ASKER) +
                                    " stopped the answer; the card shows it as far as it went\n"))
      << outcome.err;
  std::ifstream said(writer_said);
  std::string line;
  std::getline(said, line);
  EXPECT_EQ(line, "broken pipe");

  const Json shown = card();
  EXPECT_EQ(shown["finalized"], true);
  EXPECT_EQ(statuses_of(shown).back(), "3");
  const std::string content = shown["content"]["msgContent"];
  EXPECT_TRUE(content.starts_with(DISCLOSURE + "\n\npart 0")) << content;
  EXPECT_TRUE(content.ends_with("\n\n[stopped]")) << content;
  EXPECT_EQ(column("SELECT user_id || ' ' || outcome FROM card_stop_taps ORDER BY outcome"),
            (std::vector<std::string>{std::string(STRANGER) + " refused", std::string(ASKER) + " stopped"}));
  EXPECT_TRUE(record_gone(id));
  EXPECT_EQ(stop(listener).status, 0);
}

// SIGKILL gives the run no chance to finish its card: a listener does, with what the card
// showed, and only one of two listeners sharing the journal.
TEST_P(OpenCards, AKilledWritersCardIsFinishedOnceByOneOfTwoListeners) {
  auto first = start({"--quiet"});
  corvel_test::Child second(program_.invocation({"listen", "--quiet"}));
  ASSERT_TRUE(program_.sandbox.wait_for_connections(2));
  LiveSend send(program_, OWNER);
  send.write("half of it");
  const std::string id = streaming_card();
  ASSERT_FALSE(id.empty());
  ::kill(send.pid(), SIGKILL);
  EXPECT_EQ(send.wait().status, 128 + SIGKILL);

  const Json card = failed_card(id);
  EXPECT_EQ(card["content"]["msgContent"], DISCLOSURE + "\n\nhalf of it" + BROKE_OFF);
  EXPECT_EQ(statuses_of(card).back(), "5");
  EXPECT_TRUE(record_gone(id));
  EXPECT_EQ(finishing_calls(id, "5"), std::make_pair(1, 1));
  EXPECT_EQ(stop(first).status, 0);
  EXPECT_EQ(stop(second).status, 0);
  EXPECT_EQ(finishing_calls(id, "5"), std::make_pair(1, 1));
}

// What a record says of its writer is another process's word: a writer of another host is never
// judged by its pid (its card is finished once it has been silent long enough), a pid used again
// by another process does not keep a card open, and a live writer's card stays its own even when
// only its words can tell.
TEST_P(OpenCards, AWritersRecordIsJudgedOnlyOnThisMachineAndNeverKeepsACardForEver) {
  auto listener = start({"--quiet"});
  LiveSend elsewhere(program_, OWNER);
  elsewhere.write("from another host");
  const std::string elsewhere_id = streaming_card(0);
  LiveSend recycled(program_, ASKER);
  recycled.write("its pid used again");
  const std::string recycled_id = streaming_card(1);
  LiveSend live(program_, STRANGER);
  live.write("still writing");
  const std::string live_id = streaming_card(2);
  ASSERT_FALSE(elsewhere_id.empty() || recycled_id.empty() || live_id.empty());

  // The first run is killed, and its record and the live one's name another host (and a pid that
  // runs here, this test's); the second's names this machine and a process that runs (this test)
  // but started at another time.
  ::kill(elsewhere.pid(), SIGKILL);
  EXPECT_EQ(elsewhere.wait().status, 128 + SIGKILL);
  const CardWriter me = this_writer();
  const std::string machine = me.start.substr(0, me.start.rfind(' '));
  {
    auto opened = journal();
    ASSERT_TRUE(opened.execute(("UPDATE open_cards SET writer_host = 'another-host', writer_pid = " +
                                std::to_string(::getpid()) + " WHERE card_id IN ('" + elsewhere_id + "', '" +
                                live_id + "')")
                                   .c_str()));
    // A card id of no form this program makes is nobody's to finish, however long its writer is silent.
    ASSERT_TRUE(opened.execute(
        "INSERT INTO open_cards (card_id, to_id, content_key, status_key, failed_status, stoppers, content,"
        " writer_host, writer_pid, writer_start, opened_at, heard_at)"
        " VALUES ('not-ours\n', 'staff-0001', 'msgContent', 'flowStatus', '5', '{}', 'x', 'another-host', 1, '', 0, 0)"));
    if (!me.start.empty()) {
      ASSERT_TRUE(opened.execute(("UPDATE open_cards SET writer_pid = " + std::to_string(::getpid()) +
                                  ", writer_start = '" + machine + " 1' WHERE card_id = '" + recycled_id + "'")
                                     .c_str()));
    }
  }
  const Json silent = failed_card(elsewhere_id);
  EXPECT_EQ(silent["content"]["msgContent"], DISCLOSURE + "\n\nfrom another host" + BROKE_OFF);
  EXPECT_EQ(statuses_of(silent).back(), "5");
  if (!me.start.empty()) {
    const Json taken = failed_card(recycled_id);
    EXPECT_EQ(taken["content"]["msgContent"], DISCLOSURE + "\n\nits pid used again" + BROKE_OFF);
    // Its run, still alive, hears that its card was taken over at its next word.
    auto outcome = recycled.wait();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.err.contains("a listener finished the card: this run was silent longer than "
                                     "CORVEL_DINGTALK_CARD_SILENCE allows"))
        << outcome.err;
  }
  // The live writer has been silent no longer than its word interval all along.
  EXPECT_EQ(card(2)["finalized"], false);
  EXPECT_EQ(column("SELECT count(*) FROM open_cards WHERE card_id = 'not-ours\n'"), std::vector<std::string>{"1"});
  EXPECT_EQ(finishing_calls("not-ours\n", "5"), std::make_pair(0, 0));
  live.write(", done");
  auto finished = live.wait();
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(card(2)["content"]["msgContent"], DISCLOSURE + "\n\nstill writing, done");
  EXPECT_EQ(statuses_of(card(2)).back(), "3");
  EXPECT_EQ(stop(listener).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Journals, OpenCards, testing::Values("sqlite", "postgres"));

TEST(WriterIdentity, OnlyTheVeryProcessOnThisMachineRuns) {
  const CardWriter me = this_writer();
  if (me.start.empty()) GTEST_SKIP() << "this platform cannot say when a process started";
  const std::string machine = me.start.substr(0, me.start.rfind(' '));
  const struct {
    const char* name;
    CardWriter writer;
    WriterState state;
  } cases[] = {
      {"this process", me, WriterState::Running},
      {"its pid, started at another time", {me.host, me.pid, machine + " 1"}, WriterState::Gone},
      {"a pid nobody holds", {me.host, (1 << 30) - 1, machine + " 1"}, WriterState::Gone},
      {"another host's", {me.host + "-other", me.pid, me.start}, WriterState::Unknown},
      {"another boot's", {me.host, me.pid, "another-boot " + me.start}, WriterState::Unknown},
      {"a start without its machine", {me.host, me.pid, "1"}, WriterState::Unknown},
      {"pid 0", {me.host, 0, me.start}, WriterState::Unknown},
      {"a negative pid", {me.host, -1, me.start}, WriterState::Unknown},
      {"a pid beyond any system's", {me.host, std::int64_t{1} << 40, me.start}, WriterState::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writer_state(c.writer), c.state);
  }
}

}  // namespace
}  // namespace corvel_dingtalk
