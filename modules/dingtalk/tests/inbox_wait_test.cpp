#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "journal_fixture.hpp"
#include "listen_fixture.hpp"
#include "corvel_platform/descriptors.hpp"

// `inbox --wait`: a dispatch loop that hears of a message as soon as listen has it, with a real
// listen storing what the sandbox pushes.
namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Listen;
using corvel_dingtalk_test::Program;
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

// Whether process `pid` sits in poll(2) (its wait), within a few seconds: its first drain is over.
bool polling(pid_t pid) {
  for (int poll = 0; poll < 1000; ++poll) {
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    if (!std::getline(wchan, where)) return false;
    if (where.contains("poll")) return true;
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

// `inbox ARGS` with its standard output a pipe the test reads when it likes, standard error a file.
class PipedInbox {
 public:
  PipedInbox(const Program& program, std::vector<std::string> args) : err_file_(program.root / "inbox.err") {
    args.insert(args.begin(), "inbox");
    auto invocation = program.invocation(std::move(args));
    int pipe_ends[2];
    if (corvel_platform::open_pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
    out_ = pipe_ends[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> words{invocation.program.string()};
    words.insert(words.end(), invocation.args.begin(), invocation.args.end());
    std::vector<std::string> assignments;
    for (const auto& [name, value] : invocation.env) assignments.push_back(name + "=" + value);
    auto pointers = [](std::vector<std::string>& strings) {
      std::vector<char*> list;
      for (auto& text : strings) list.push_back(text.data());
      list.push_back(nullptr);
      return list;
    };
    auto argv = pointers(words);
    auto envp = pointers(assignments);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
  }
  ~PipedInbox() {
    close_output();
    if (pid_ > 0) (void)wait();
  }

  pid_t pid() const { return pid_; }
  // Sends `signal` and waits (a few seconds at most) until the program has taken it: a second
  // signal sent while the first is pending would merge with it.
  bool signal_taken(int signal) const {
    ::kill(pid_, signal);
    for (int poll = 0; poll < 1000; ++poll) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      bool pending = false;
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
          pending = pending || (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
        }
      }
      if (!pending) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Whether the program sits in a write to its full pipe, within a few seconds.
  bool blocked_writing() const {
    for (int poll = 0; poll < 1000; ++poll) {
      std::ifstream wchan("/proc/" + std::to_string(pid_) + "/wchan");
      std::string where;
      if (!std::getline(wchan, where)) return false;  // gone
      if (where.contains("pipe_write")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Reads lines in small pieces until `lines` have come (or the end); how many came.
  std::size_t read_lines(std::size_t lines = SIZE_MAX) {
    std::size_t seen = 0;
    char piece[512];
    while (seen < lines) {
      const ssize_t got = ::read(out_, piece, sizeof piece);
      if (got <= 0) break;
      seen += static_cast<std::size_t>(std::count(piece, piece + got, '\n'));
    }
    return seen;
  }
  void close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  // The exit status, and what went to standard error.
  std::pair<int, std::string> wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), corvel_test::read_file(err_file_)};
  }

 private:
  std::filesystem::path err_file_;
  pid_t pid_ = -1;
  int out_ = -1;
};

// A hundred owner messages of 2 KB each: far more than a pipe holds.
void store_hundred(const std::filesystem::path& journal) {
  std::vector<corvel_dingtalk_test::Message> messages;
  for (int n = 0; n < 100; ++n) {
    messages.push_back({.platform_id = "big" + std::to_string(n), .from_id = "staff-0001",
                        .body = std::to_string(n) + ":" + std::string(2000, 'x'), .at = n});
  }
  corvel_dingtalk_test::store_all(journal, messages);
}

// Stop signals while the reader is slow (standard output a full pipe) interrupt the write, which
// goes on where it stopped: everything is delivered and marked handed out, so nothing comes again.
TEST_F(InboxWait, StopSignalsDuringAFullPipeWriteLoseNothingAndRepeatNothing) {
  store_hundred(program_.journal_file());
  PipedInbox inbox(program_, {"--wait", "60"});
  // The first signal cuts a write short after what fitted; the next finds a write that has put
  // nothing yet, which the signal interrupts (EINTR).
  for (int stop = 0; stop < 2; ++stop) {
    ASSERT_TRUE(inbox.blocked_writing()) << "the inbox never blocked on its full pipe (stop " << stop << ")";
    ASSERT_TRUE(inbox.signal_taken(SIGTERM));
  }
  EXPECT_EQ(inbox.read_lines(), 100u);
  const auto [status, err] = inbox.wait();
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(std::ranges::count(program_.run({"inbox"}).out, '\n'), 0) << "messages came again";
  tokens_ = corvel_dingtalk_test::Tokens::none;
}

// A reader that goes away part-way: the error says how many printed messages come again, and
// exactly those (with the ones never printed) are what the next run hands out.
TEST_F(InboxWait, AFailedWriteSaysTrulyHowManyPrintedMessagesComeAgain) {
  store_hundred(program_.journal_file());
  PipedInbox inbox(program_, {"--wait", "60"});
  ASSERT_TRUE(inbox.blocked_writing());
  const std::size_t read = inbox.read_lines(10);
  inbox.close_output();
  const auto [status, err] = inbox.wait();
  EXPECT_EQ(status, 1);
  const std::string before = "corvel-dingtalk: writing to standard output: Broken pipe \u2014 the ";
  const std::string after = " messages just printed were not marked as handed out and will come again\n";
  ASSERT_TRUE(err.starts_with(before) && err.ends_with(after)) << err;
  const std::size_t promised = std::stoul(err.substr(before.size()));
  EXPECT_GE(promised, read);  // the reader saw at least those
  EXPECT_LT(promised, 100u);  // the pipe cannot have held them all
  const auto again = program_.run({"inbox"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(std::ranges::count(again.out, '\n'), 100);
  EXPECT_TRUE(again.out.starts_with("[owner] staff-0001: 0:x")) << again.out.substr(0, 80);
  tokens_ = corvel_dingtalk_test::Tokens::none;
}

// The journal moved from under a waiting run: its folder renamed away and a new one made, or the
// file replaced by another. The message a listener stores in the new journal is handed out long
// before the wait's end.
TEST_F(InboxWait, AJournalMovedOrReplacedWhileWaitingIsFollowed) {
  const auto journal = program_.journal_file();
  const auto folder = journal.parent_path();
  for (const std::string how : {"folder moved", "file replaced"}) {
    SCOPED_TRACE(how);
    program_.sandbox.post_control("reset");
    {
      const std::int64_t before = std::filesystem::exists(journal) ? corvel_dingtalk_test::rows_in(journal) : 0;
      auto listen = start({"--quiet"});
      push(OWNER_MESSAGE);
      ASSERT_TRUE(wait_for_rows(journal, before + 1));
      EXPECT_EQ(stop(listen).status, 0);
    }
    (void)program_.run({"inbox"});  // nothing new is left
    auto inbox = waiting_inbox({"--wait", "40"});
    ASSERT_TRUE(polling(inbox.pid())) << "the inbox never began to wait";
    const auto began = std::chrono::steady_clock::now();
    if (how == "folder moved") {
      std::filesystem::rename(folder, folder.string() + "-" + std::to_string(began.time_since_epoch().count()));
    } else {
      // A copy of the journal taken aside, put in its place as a restore would.
      const auto copy = folder / "restored.db";
      ASSERT_EQ(corvel_test::run({"/usr/bin/sqlite3", {journal.string(), ".backup '" + copy.string() + "'"}, {},
                                  std::nullopt})
                    .status,
                0);
      for (const std::string suffix : {"", "-wal", "-shm"}) {
        std::error_code none;
        std::filesystem::rename(journal.string() + suffix, journal.string() + suffix + ".old", none);
      }
      std::filesystem::rename(copy, journal);
    }
    auto listen = start({"--quiet"});
    push(R"({"msgId":"after-)" + std::to_string(began.time_since_epoch().count()) +
         R"(","text":"after the move","senderStaffId":"staff-0001","senderNick":"Ann"})");
    auto woken = program_.record(inbox.wait());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "slept to the deadline";
    EXPECT_EQ(woken.status, 0) << woken.err;
    EXPECT_EQ(woken.out, "[owner] Ann: after the move\n");
    EXPECT_EQ(stop(listen).status, 0);
  }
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
