// The fleet's card-call budget file, under var/dingtalk, by the real `send --stream`: never opened
// through a link, never a fifo waited on, never in a folder of another account; the answer goes
// out all the same.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "corvel_test/temp_dir.hpp"
#include "sandbox_program.hpp"

namespace corvel_dingtalk {
namespace {

namespace fs = std::filesystem;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(CardCallBudget, ItsFileIsNeverOpenedThroughALinkOrInAFolderOfAnotherAccount) {
  const struct {
    const char* name;
    bool needs_another_account;
    std::function<void(const fs::path& var, const fs::path& victim)> plant;
    std::string why;  // "" when the budget is kept
  } cases[] = {
      {"nothing there yet", false, [](const fs::path&, const fs::path&) {}, ""},
      {"a link to another file", false,
       [](const fs::path& var, const fs::path& victim) { fs::create_symlink(victim, var / ".card-calls"); },
       "not a regular file of this account's own"},
      {"a fifo", false, [](const fs::path& var, const fs::path&) { ::mkfifo((var / ".card-calls").c_str(), 0666); },
       "not a regular file of this account's own"},
      {"a folder", false, [](const fs::path& var, const fs::path&) { fs::create_directory(var / ".card-calls"); },
       "not a regular file of this account's own"},
      {"the folder of another account", true,
       [](const fs::path& var, const fs::path&) { ASSERT_EQ(::chown(var.c_str(), 65534, 65534), 0); },
       "not a folder of this account's own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_another_account && ::geteuid() != 0) continue;
    corvel_dingtalk_test::SandboxProgram program;
    program.env["CORVEL_DINGTALK_CARD_TEMPLATE"] = "sandbox.ai-card.schema";
    const fs::path var = program.fleet / "var" / "dingtalk";
    const fs::path victim = program.root / "victim.txt";
    fs::create_directories(var);
    corvel_test::write_file(victim, "the victim's own");
    c.plant(var, victim);
    const fs::path file = var / ".card-calls";
    auto outcome = program.run({"send", "--stream", "staff-0001", "hello"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(corvel_test::read_file(victim), "the victim's own");
    const std::string warning = file.string() + ": " + c.why + "; the fleet's card-call budget is not kept";
    if (c.why.empty()) {
      struct stat status {};
      ASSERT_EQ(::lstat(file.c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_EQ(status.st_mode & 0777, 0600u);
      EXPECT_EQ(count_of(outcome.err, "card-call budget"), 0u) << outcome.err;
    } else {
      EXPECT_EQ(count_of(outcome.err, warning), 1u) << outcome.err;
    }
  }
}

}  // namespace
}  // namespace corvel_dingtalk
