#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "build_version.hpp"
#include "program.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Program;

// The commit of the checkout the tests were built from, as `git rev-parse --short=7` gives it.
std::string checkout_commit() {
  corvel_test::Invocation git{"/usr/bin/git", {"-C", CORVEL_SOURCE_DIR, "rev-parse", "--short=7", "HEAD"},
                              {{"PATH", "/usr/bin:/bin"}}, std::nullopt};
  auto outcome = corvel_test::run(git);
  return outcome.status == 0 ? outcome.out.substr(0, outcome.out.find('\n')) : "";
}

TEST(Version, ProjectVersionCommitAndLibrariesOnSeparateLines) {
  Program program;
  const std::string commit = checkout_commit();
  const std::regex form("corvel-dingtalk [0-9]+\\.[0-9]+\\.[0-9]+( \\([0-9a-f]{7,}\\))?\n"
                        "OpenSSL 3\\.[0-9]+\\.[0-9]+[^\n]*\n"
                        "SQLite 3\\.[0-9]+\\.[0-9]+\n");
  for (std::string spelling : {"--version", "version"}) {
    SCOPED_TRACE(spelling);
    auto outcome = program.run({spelling});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(std::regex_match(outcome.out, form)) << outcome.out;
    EXPECT_TRUE(outcome.out.starts_with("corvel-dingtalk " + std::string(BUILD_VERSION) + "\n")) << outcome.out;
    if (!commit.empty()) {
      EXPECT_TRUE(outcome.out.find(" (" + commit + ")\n") != std::string::npos) << outcome.out;
    }
  }
}

}  // namespace
}  // namespace corvel_dingtalk
