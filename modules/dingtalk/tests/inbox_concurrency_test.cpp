#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <chrono>

#include "journal/cursor.hpp"
#include "journal_fixture.hpp"
#include "line_tally.hpp"
#include "program.hpp"
#include "sandbox_program.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Program;
using corvel_dingtalk_test::SandboxProgram;
using corvel_dingtalk_test::tally;
using namespace std::chrono_literals;

// The lines journal-gen's owner-only traffic gives, each once.
std::map<std::string, int> owner_lines(int count) {
  std::map<std::string, int> lines;
  for (int i = 0; i < count; ++i) {
    lines[std::string("[owner] Ada Owner: ") + (i % 7 == 0 ? "你好 — message " : "message ") + std::to_string(i)] = 1;
  }
  return lines;
}

corvel_test::Invocation journal_gen(const Program& program, std::vector<std::string> args) {
  return {corvel_test::built_program("journal-gen"), std::move(args), program.env, std::nullopt};
}

TEST(InboxConcurrency, OverlappingRunsHandOutEveryRowExactlyOnce) {
  Program program;
  auto filled = corvel_test::run(journal_gen(program, {"fill", program.journal_file().string(), "200", "--owner-only",
                                                       "--allowlist", program.allowlist_file().string()}));
  ASSERT_EQ(filled.status, 0) << filled.err;

  std::vector<corvel_test::Child> runs;
  for (int i = 0; i < 8; ++i) runs.emplace_back(program.invocation({"inbox"}));
  std::vector<std::string> outputs;
  for (auto& run : runs) {
    auto outcome = run.wait();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    outputs.push_back(outcome.out);
  }
  EXPECT_EQ(tally(outputs), owner_lines(200));
}

TEST(InboxConcurrency, RowsWrittenWhileDrainingAreNeitherLostNorRepeated) {
  Program program;
  auto prepared = corvel_test::run(journal_gen(program, {"fill", program.journal_file().string(), "0",
                                                         "--allowlist", program.allowlist_file().string()}));
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  // One transaction per row, so the rows land one by one while the drains run.
  corvel_test::Child writer(journal_gen(
      program, {"fill", program.journal_file().string(), "300", "--owner-only", "--batch", "1"}));
  std::atomic<bool> writing = true;
  int writer_status = -1;
  std::thread waiter([&] {
    writer_status = writer.wait().status;
    writing = false;
  });

  std::vector<std::string> outputs;
  while (writing) {
    auto outcome = program.run({"inbox"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    outputs.push_back(outcome.out);
  }
  waiter.join();
  outputs.push_back(program.run({"inbox"}).out);
  EXPECT_EQ(writer_status, 0);
  EXPECT_EQ(tally(outputs), owner_lines(300));
}

// A dispatch loop that reads its pipe only after the child exits: the inbox run waits on a full
// pipe while listen and send go on writing the journal, and its output and cursor are whole once
// the pipe is read.
TEST(InboxConcurrency, AReaderThatStopsReadingHoldsUpNoWriter) {
  constexpr int ROWS = 3000;  // about 90 KB of lines: more than a pipe holds
  SandboxProgram program;
  auto filled = corvel_test::run(journal_gen(program, {"fill", program.journal_file().string(), std::to_string(ROWS),
                                                       "--owner-only", "--allowlist", program.allowlist_file().string()}));
  ASSERT_EQ(filled.status, 0) << filled.err;

  corvel_test::Child stalled(program.invocation({"inbox"}));  // nobody reads its output yet
  std::this_thread::sleep_for(1s);                             // it has filled the pipe and waits

  auto sent = program.run({"send", "staff-0001", "while the inbox waits"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  corvel_test::Child listen(program.invocation({"listen", "--quiet"}));
  ASSERT_TRUE(program.sandbox.wait_for_connections(1));
  program.sandbox.post_control("stream/message", R"({"msgId":"during-the-stall","text":"x"})");
  ASSERT_TRUE(program.sandbox.wait_for_acks(1));
  kill(listen.pid(), SIGTERM);
  auto listened = program.record(listen.wait());
  EXPECT_EQ(listened.status, 0) << listened.err;

  auto drained = program.record(stalled.wait());
  EXPECT_EQ(drained.status, 0) << drained.err;
  EXPECT_EQ(tally({drained.out}), owner_lines(ROWS));
  EXPECT_EQ(corvel_dingtalk_test::stored_cursor(program.journal_file()), std::to_string(ROWS));

  auto journal = corvel_dingtalk_test::open_journal(program.journal_file());
  auto late = journal.prepare("SELECT count(*) FROM messages WHERE platform_id = 'during-the-stall' OR from_me = 1");
  ASSERT_TRUE(late && late->step().value_or(false));
  EXPECT_EQ(late->column_int64(0), 2) << "the send's row and the message listen stored";
}

// listen and send hold the journal's write lock for milliseconds; an outside process stuck in a
// transaction can hold it for seconds. The run waits it out instead of failing after printing,
// which would hand the same lines out again next time.
TEST(InboxConcurrency, AWriterHoldingTheLockForSecondsOnlyDelaysTheCursor) {
  Program program;
  auto filled = corvel_test::run(journal_gen(program, {"fill", program.journal_file().string(), "3", "--owner-only",
                                                       "--allowlist", program.allowlist_file().string()}));
  ASSERT_EQ(filled.status, 0) << filled.err;

  auto holder = corvel_dingtalk_test::open_journal(program.journal_file());
  ASSERT_TRUE(holder.execute("BEGIN IMMEDIATE").has_value());
  corvel_test::Child draining(program.invocation({"inbox"}));
  std::this_thread::sleep_for(7s);  // longer than an ordinary busy wait
  ASSERT_TRUE(holder.execute("COMMIT").has_value());

  auto drained = draining.wait();
  EXPECT_EQ(drained.status, 0);
  // The long wait is said, once.
  EXPECT_EQ(drained.err, "corvel-dingtalk: waiting for the journal: another process holds its lock (up to 30 s)\n");
  EXPECT_EQ(tally({drained.out}), owner_lines(3));
  EXPECT_EQ(program.run({"inbox"}).out, "");
  EXPECT_EQ(corvel_dingtalk_test::stored_cursor(program.journal_file()), "3");
}

// Past the wait, the error says what the caller must expect: the lines already printed come again.
TEST(InboxConcurrency, ACursorThatCannotBeAdvancedSaysThePrintedMessagesComeAgain) {
  corvel_test::TempDir directory;
  const auto path = directory / "messages.db";
  auto journal = corvel_dingtalk_test::open_journal(path);
  auto holder = corvel_dingtalk_test::open_journal(path);
  ASSERT_TRUE(holder.execute("BEGIN IMMEDIATE").has_value());
  const struct {
    std::size_t printed;
    std::string error;
  } cases[] = {
      {0, "advancing the cursor: database is locked"},
      {1, "advancing the cursor: database is locked \u2014 the 1 message just printed was not marked as handed out "
          "and will come again"},
      {2, "advancing the cursor: database is locked \u2014 the 2 messages just printed were not marked as handed "
          "out and will come again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    auto advanced = advance_cursor(journal, 7, c.printed, 200ms);
    ASSERT_FALSE(advanced.has_value());
    EXPECT_EQ(advanced.error(), c.error);
  }
  ASSERT_TRUE(holder.execute("ROLLBACK").has_value());
  EXPECT_EQ(corvel_dingtalk_test::stored_cursor(path), std::nullopt);
  ASSERT_TRUE(advance_cursor(journal, 7, 2, 200ms).has_value());
  EXPECT_EQ(corvel_dingtalk_test::stored_cursor(path), "7");
}

}  // namespace
}  // namespace corvel_dingtalk
