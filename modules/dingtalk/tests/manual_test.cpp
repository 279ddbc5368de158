/*
 * Keeps the manual page in step with the program: it must pass the installed formatters without a
 * message, and must name the verbs of the verb table and the variables in the README's table. The
 * page and the README are read from the source tree, so a new verb or variable fails here until it
 * is documented.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program.hpp"
#include "verb_table.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Program;

const std::filesystem::path MANUAL = std::filesystem::path(CORVEL_SOURCE_DIR) / "modules/dingtalk/corvel-dingtalk.1";

// The formatters man uses (groff on Debian, mandoc on macOS): each one present must read the
// page without a single warning, and scripts/install-deps installs both.
TEST(Manual, LintsCleanWithGroffAndMandoc) {
  Program program;
  const struct {
    std::string formatter;
    std::vector<std::string> args;
  } linters[] = {
      {"/usr/bin/groff", {"-ww", "-man", "-z", MANUAL.string()}},
      {"/usr/bin/mandoc", {"-T", "lint", "-W", "all", MANUAL.string()}},
  };
  int linted = 0;
  for (const auto& linter : linters) {
    SCOPED_TRACE(linter.formatter);
    // A missing formatter is skipped; the count after the loop fails the test if both are missing.
    if (!std::filesystem::exists(linter.formatter)) continue;
    auto invocation = program.invocation(linter.args);
    // Replaces just the executable; the rest of the prepared invocation stays.
    invocation.program = linter.formatter;
    auto outcome = corvel_test::run(invocation);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    ++linted;
  }
  EXPECT_GT(linted, 0) << "neither groff nor mandoc is installed: scripts/install-deps installs them";
}

// The page has an entry for every verb of the verb table and every variable the README documents.
TEST(Manual, NamesEveryVerbAndEnvironmentVariable) {
  Program program;
  const std::string page = corvel_test::read_file(MANUAL);
  const auto environment_at = page.find("\n.SH ENVIRONMENT\n");
  ASSERT_NE(environment_at, std::string::npos);
  // Searching from one past the heading avoids finding it again. If no section follows, the length
  // becomes huge and substr stops at the end of the page.
  const std::string environment = page.substr(environment_at, page.find("\n.SH ", environment_at + 1) - environment_at);
  for (const VerbRow& verb : verb_table()) {
    const std::string name(verb.name);
    SCOPED_TRACE(name);
    // A verb can be set in bold alone, or be followed by arguments in the same quoted string,
    // hence the three forms.
    EXPECT_TRUE(page.find("\n.B " + name) != std::string::npos || page.find("\n.BR " + name) != std::string::npos ||
                page.find("\n.BI \"" + name + " ") != std::string::npos);
  }
  const std::string readme = corvel_test::read_file(std::filesystem::path(CORVEL_SOURCE_DIR) / "README.md");
  auto table = readme.find("## Environment");
  ASSERT_NE(table, std::string::npos);
  for (auto at = readme.find("\n| `", table); at != std::string::npos && at < readme.find("\n## ", table + 1);
       at = readme.find("\n| `", at + 1)) {
    // Skips the line feed, bar and space, so the cell starts at its first backtick.
    auto names = readme.substr(at + 3, readme.find(" |", at + 3) - at - 3);
    for (std::size_t start = names.find('`'); start != std::string::npos; start = names.find('`', start + 1)) {
      auto end = names.find('`', start + 1);
      auto name = names.substr(start + 1, end - start - 1);
      SCOPED_TRACE(name);
      EXPECT_NE(environment.find(" " + name), std::string::npos);
      // Moves to the closing backtick, so the next search finds an opening one. In `A`, `B` the
      // names are A and B; without this step the comma and space between them would be taken as a
      // name.
      start = end;
    }
  }
}

}  // namespace
}  // namespace corvel_dingtalk
