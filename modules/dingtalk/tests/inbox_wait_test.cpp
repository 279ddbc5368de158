#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "journal_fixture.hpp"
#include "listen_fixture.hpp"

// `inbox --wait`: a dispatch loop that hears of a message as soon as listen has it, with a real
// listen storing what the sandbox pushes.
namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Listen;
using corvel_dingtalk_test::wait_for_rows;
using namespace std::chrono_literals;

const std::string OWNER_MESSAGE = R"({"msgId":"w1","text":"are you there?","senderStaffId":"staff-0001","senderNick":"Ann"})";

// Whether process `pid` has a handler for `signal` (its SigCgt mask in /proc), within a few seconds:
// a stop that comes before would end the process the default way.
bool catches(pid_t pid, int signal) {
  for (int poll = 0; poll < 1000; ++poll) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:") && (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class InboxWait : public Listen {
 protected:
  void SetUp() override {
    corvel_test::write_file(program_.allowlist_file(), R"({"senders": {"staff-0001": {"role": "owner"}}})");
  }
  corvel_test::Child waiting_inbox(std::vector<std::string> args) {
    args.insert(args.begin(), "inbox");
    return corvel_test::Child(program_.invocation(std::move(args)));
  }
};

// Started before anything arrived, the wait ends with the message listen stores; a later run
// finds nothing left to hand out.
TEST_F(InboxWait, WakesOnTheNextMessageAndHandsItOutOnce) {
  auto listen = start({"--quiet"});
  auto inbox = waiting_inbox({"--wait", "60"});
  std::this_thread::sleep_for(200ms);  // the wait has begun (were it not, the message is there at once)
  push(OWNER_MESSAGE);
  auto woken = program_.record(inbox.wait());
  EXPECT_EQ(woken.status, 0) << woken.err;
  EXPECT_EQ(woken.out, "[owner] Ann: are you there?\n");
  EXPECT_EQ(program_.run({"inbox", "--wait", "0"}).out, "");
  EXPECT_EQ(stop(listen).status, 0);
}

// Something new is handed out at once; nothing new within the time is an empty, successful run,
// and so are messages that are not for the panes (they are consumed meanwhile, as without --wait).
TEST_F(InboxWait, ReturnsAtOnceWithNewsAndEmptyAfterItsTime) {
  auto listen = start({"--quiet"});
  push(OWNER_MESSAGE);
  ASSERT_TRUE(wait_for_rows(program_.journal_file(), 1));
  auto at_once = program_.run({"inbox", "--json", "--wait"});
  EXPECT_EQ(at_once.status, 0) << at_once.err;
  EXPECT_NE(at_once.out.find(R"("body":"are you there?")"), std::string::npos) << at_once.out;

  auto inbox = waiting_inbox({"--wait", "2"});
  push(R"({"msgId":"w2","text":"not on the list","senderStaffId":"staff-0009"})");
  auto empty = program_.record(inbox.wait());
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(program_.run({"inbox", "--all-roles"}).out, "") << "the stranger's message was consumed by the wait";
  EXPECT_EQ(stop(listen).status, 0);
}

// A stop ends the wait cleanly and claims nothing: the message stored afterwards is still new.
TEST_F(InboxWait, ASignalEndsTheWaitWithNothingClaimed) {
  for (int stop_signal : {SIGTERM, SIGINT}) {
    auto inbox = waiting_inbox({"--json", "--wait", "60"});
    ASSERT_TRUE(catches(inbox.pid(), stop_signal)) << "the wait never took " << strsignal(stop_signal) << " over";
    kill(inbox.pid(), stop_signal);
    auto stopped = program_.record(inbox.wait());
    EXPECT_EQ(stopped.status, 0) << strsignal(stop_signal) << ": " << stopped.err;
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(stopped.err, "");
  }
  corvel_dingtalk_test::store_all(program_.journal_file(),
                                  {{.platform_id = "w3", .from_id = "staff-0001", .body = "later", .at = 1}});
  EXPECT_EQ(program_.run({"inbox"}).out, "[owner] staff-0001: later\n");
  tokens_ = corvel_dingtalk_test::Tokens::none;
}

TEST_F(InboxWait, RefusesAWaitThatIsNotANumberOfSeconds) {
  for (const char* bad : {"soon", "-1", "86401", "1.5"}) {
    auto outcome = program_.run({"inbox", "--wait", bad});
    EXPECT_EQ(outcome.status, 1) << bad;
    EXPECT_EQ(outcome.err, "corvel-dingtalk: inbox: --wait takes a number of seconds from 0 to 86400\n") << bad;
  }
  tokens_ = corvel_dingtalk_test::Tokens::none;
}

}  // namespace
}  // namespace corvel_dingtalk
