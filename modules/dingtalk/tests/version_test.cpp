#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "program.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Program;

bool all_of(std::string_view text, int (*is)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [is](unsigned char c) { return is(c) != 0; });
}

// "1.2.3": three dot-separated decimal numbers.
bool is_release(std::string_view text) {
  for (int part = 0; part < 3; ++part) {
    auto dot = part < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || !all_of(text.substr(0, dot), isdigit)) return false;
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  return text.empty();
}

bool is_checkout() {
  corvel_test::Invocation git{"/usr/bin/git", {"-C", CORVEL_SOURCE_DIR, "rev-parse", "--git-dir"}, {{"PATH", "/usr/bin:/bin"}},
                              std::nullopt};
  return corvel_test::run(git).status == 0;
}

bool is_commit_of_checkout(const std::string& commit) {
  corvel_test::Invocation git{"/usr/bin/git", {"-C", CORVEL_SOURCE_DIR, "cat-file", "-e", commit + "^{commit}"},
                              {{"PATH", "/usr/bin:/bin"}}, std::nullopt};
  return corvel_test::run(git).status == 0;
}

TEST(Version, ProjectVersionCommitAndLibrariesOnSeparateLines) {
  Program program;
  for (std::string spelling : {"--version", "version"}) {
    SCOPED_TRACE(spelling);
    auto outcome = program.run({spelling});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");

    std::vector<std::string> lines;
    std::istringstream stream(outcome.out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << outcome.out;
    ASSERT_TRUE(outcome.out.ends_with("\n"));

    // "corvel-dingtalk 0.2.0 (abc1234)", the commit when built from a checkout.
    ASSERT_TRUE(lines[0].starts_with("corvel-dingtalk ")) << lines[0];
    std::string version = lines[0].substr(16);
    auto space = version.find(' ');
    EXPECT_TRUE(is_release(version.substr(0, space))) << lines[0];
    if (is_checkout()) {
      ASSERT_NE(space, std::string::npos) << lines[0];
      std::string commit = version.substr(space + 1);
      ASSERT_TRUE(commit.size() >= 9 && commit.front() == '(' && commit.back() == ')') << lines[0];
      commit = commit.substr(1, commit.size() - 2);
      EXPECT_TRUE(all_of(commit, isxdigit)) << lines[0];
      EXPECT_TRUE(is_commit_of_checkout(commit)) << lines[0];
    }

    EXPECT_TRUE(lines[1].starts_with("OpenSSL 3.")) << lines[1];
    ASSERT_TRUE(lines[2].starts_with("SQLite ")) << lines[2];
    EXPECT_TRUE(is_release(lines[2].substr(7))) << lines[2];
  }
}

}  // namespace
}  // namespace corvel_dingtalk
