// A send whose journal cannot take its row is refused before anything goes out; one that fails
// after DingTalk took the message says it was delivered; a throttled send waits and goes.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sandbox_program.hpp"
#include "sent_rows.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::DISCLOSURE;
using corvel_dingtalk_test::Json;
using corvel_dingtalk_test::NOTICE;
using corvel_dingtalk_test::SandboxProgram;
using corvel_dingtalk_test::journal_rows;
using corvel_dingtalk_test::sent_messages;

// A mount the test made, taken away again at its end.
class Mount {
 public:
  Mount(const std::filesystem::path& where, const char* type, unsigned long flags, const char* options,
        const char* source = "none")
      : where_(where) {
    mounted_ = ::mount(source, where.c_str(), type, flags, options) == 0;
  }
  ~Mount() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

// Whatever made the journal unusable, the send is refused before the first request: nothing
// delivered, no disclosure announced or recorded, a line that says nothing was sent.
void expect_refused_with_nothing_sent(SandboxProgram& program, const std::string& cause) {
  const std::size_t before = sent_messages(program).size();
  auto outcome = program.run({"send", "staff-0001", "the build is green"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.starts_with("corvel-dingtalk: ")) << outcome.err;
  EXPECT_NE(outcome.err.find(cause), std::string::npos) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with(" — nothing was sent\n")) << outcome.err;
  EXPECT_EQ(outcome.err.find(NOTICE), std::string::npos);
  EXPECT_EQ(sent_messages(program).size(), before);
}

TEST(SendJournal, AJournalThatCannotTakeTheRowRefusesTheSendBeforeAnythingGoes) {
  struct Case {
    std::string name;
    std::function<void(SandboxProgram&)> arrange;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"a newer schema",
       [](SandboxProgram& program) {
         auto journal = corvel_dingtalk_test::open_journal(program.journal_file());
         ASSERT_TRUE(journal.execute("PRAGMA user_version = 999").has_value());
       },
       "was written by a newer corvel-dingtalk (journal schema 999"},
      {"a fleet home that is a file",
       [](SandboxProgram& program) {
         std::ofstream(program.root / "plain-file") << "x";
         program.env["CORVEL_HOME"] = (program.root / "plain-file").string();
       },
       "is not a directory"},
      {"a journal folder that is a file",
       [](SandboxProgram& program) {
         std::filesystem::create_directories(program.fleet / "var");
         std::ofstream(program.fleet / "var" / "dingtalk") << "x";
       },
       "var/dingtalk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxProgram program;
    c.arrange(program);
    expect_refused_with_nothing_sent(program, c.cause);
  }
}

// Root writes through file modes, so the fleet home is made read-only by a read-only bind mount.
TEST(SendJournal, AReadOnlyFleetHomeRefusesTheSend) {
  SandboxProgram program;
  ASSERT_EQ(program.run({"send", "staff-0001", "first"}).status, 0);
  Mount bound(program.fleet, nullptr, MS_BIND, nullptr, program.fleet.c_str());
  if (!bound.mounted()) GTEST_SKIP() << "mount is not permitted here: cannot make a read-only fleet home";
  Mount read_only(program.fleet, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
  if (!read_only.mounted()) GTEST_SKIP() << "remounting read-only is not permitted here";
  expect_refused_with_nothing_sent(program, "attempt to write a readonly database");
}

TEST(SendJournal, AFullDiskRefusesTheSend) {
  SandboxProgram program;
  std::filesystem::create_directories(program.fleet);
  Mount small(program.fleet, "tmpfs", 0, "size=2m");
  if (!small.mounted()) GTEST_SKIP() << "mount is not permitted here: cannot make a small filesystem";
  ASSERT_EQ(program.run({"send", "staff-0001", "first"}).status, 0);
  {
    std::ofstream filler(program.fleet / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  expect_refused_with_nothing_sent(program, " is full (");
  EXPECT_EQ(journal_rows(program.journal_file()).size(), 1u);
}

TEST(SendJournal, AJournalFailingAfterTheSendSaysTheMessageWasDelivered) {
  SandboxProgram program;
  auto journal = corvel_dingtalk_test::open_journal(program.journal_file());
  ASSERT_TRUE(journal.execute("CREATE TRIGGER refuse_row BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .has_value());
  auto outcome = program.run({"send", "staff-0001", "the build is green"});
  EXPECT_EQ(outcome.status, 1);
  const Json sent = sent_messages(program);
  ASSERT_EQ(sent.size(), 1u);
  const std::string id = sent[0]["processQueryKey"];
  EXPECT_EQ(outcome.out, "accepted " + id + "\n");
  EXPECT_EQ(outcome.err, NOTICE + "corvel-dingtalk: storing a message: disk full — the message was delivered (accepted " +
                             id + ") but is not in the journal\n");
}

TEST(SendJournal, AThrottledSendWaitsAndGoesAnotherFailureIsNotTriedAgain) {
  const std::string path = "/v1.0/robot/oToMessages/batchSend";
  struct Case {
    std::string name;
    std::string script;
    int status;
    std::size_t waits;
  };
  const std::vector<Case> cases{
      {"429", R"({"status":429,"body":{"code":"Throttling","message":"slow down"},"count":2})", 0, 2},
      {"QpsLimit", R"({"status":403,"body":{"code":"Forbidden.AccessDenied.QpsLimitForApi","message":"qps"},"count":1})", 0,
       1},
      {"500", R"({"status":500,"body":{"code":"InternalError","message":"oops"},"count":1})", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxProgram program;
    Json script = Json::parse(c.script);
    script["path"] = path;
    program.sandbox.post_control("script", script.dump());
    auto outcome = program.run({"send", "staff-0001", "hi"});
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    std::size_t waits = 0;
    for (std::size_t at = outcome.err.find("DingTalk is throttling the robot; sending again in");
         at != std::string::npos; at = outcome.err.find("DingTalk is throttling the robot", at + 1)) {
      ++waits;
    }
    EXPECT_EQ(waits, c.waits) << outcome.err;
    const Json requests = Json::parse(program.sandbox.get_control("requests?path=" + path).body)["requests"];
    EXPECT_EQ(requests.size(), c.waits + 1);
    EXPECT_EQ(sent_messages(program).size(), c.status == 0 ? 1u : 0u);
  }
}

// DingTalk's answer never comes: the wait is said after a moment, and the time-out says the
// message may have gone out.
TEST(SendJournal, ASendThatTimesOutSaysItWaitsAndMayHaveBeenDelivered) {
  SandboxProgram program;
  program.sandbox.post_control("script", R"({"path":"/v1.0/robot/oToMessages/batchSend","delayMs":32000})");
  auto outcome = program.run({"send", "staff-0001", "hi"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.starts_with("corvel-dingtalk: waiting for DingTalk to take the message…\n")) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with(": reading the answer: timed out after 30 s — the message may have been delivered: "
                                    "look at `corvel-dingtalk recent --all` or the chat before sending it again\n"))
      << outcome.err;
}

TEST(SendJournal, JsonAcceptedLinesCarryTheIdAndThePart) {
  SandboxProgram program;
  const std::string a(9000, 'a'), b(9000, 'b');
  auto outcome = program.run({"send", "--json", "staff-0001", a + "\n\n" + b});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const Json sent = sent_messages(program);
  ASSERT_EQ(sent.size(), 2u);
  std::string expected;
  for (std::size_t part = 0; part < 2; ++part) {
    expected += Json{{"accepted", sent[part]["processQueryKey"]}, {"part", part + 1}, {"parts", 2}}.dump() + "\n";
  }
  EXPECT_EQ(outcome.out, expected);
  EXPECT_EQ(sent[0]["content"].get<std::string>().find(DISCLOSURE), 0u);
}

}  // namespace
}  // namespace corvel_dingtalk
