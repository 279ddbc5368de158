#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Program;

// How often each line was handed out, over all the outputs.
std::map<std::string, int> tally(const std::vector<std::string>& outputs) {
  std::map<std::string, int> seen;
  for (const std::string& output : outputs) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) ++seen[line];
  }
  return seen;
}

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

}  // namespace
}  // namespace corvel_dingtalk
