/*
 * Runs the real install and uninstall commands as child processes against throwaway directories
 * and compares what they leave on disk, name by name, with a fixed list. The fixture takes an
 * ordinary invocation of the tested program and swaps in cmake or make as the executable. One test
 * goes through a whole life cycle: install twice, compare, uninstall, uninstall again. The other
 * stages an install under DESTDIR and checks that the manifest still names files relative to the
 * prefix. Both need CORVEL_BUILD_DIR to be built already, since nothing here builds it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "program.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Program;
namespace fs = std::filesystem;

// Every file and directory under `root`, relative to it, sorted; directories end in "/".
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    auto relative = entry.path().lexically_relative(root).string();
    // is_directory() follows symlinks, but the iterator does not descend into them, so a link to a
    // directory is listed as a plain entry without "/".
    entries.push_back(entry.is_directory() && !entry.is_symlink() ? relative + "/" : relative);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Keep this list sorted: the DESTDIR test compares it with sorted listings without sorting it
// first.
const std::vector<std::string> INSTALLED_FILES{
    "bin/corvel-dingtalk",
    "share/bash-completion/completions/corvel-dingtalk",
    "share/corvel-dingtalk/install-manifest",
    "share/fish/vendor_completions.d/corvel-dingtalk.fish",
    "share/man/man1/corvel-dingtalk.1",
    "share/zsh/site-functions/_corvel-dingtalk",
};

class Install : public testing::Test {
 protected:
  // `cmake --install` of this build tree, as `make install` runs it after building.
  corvel_test::Outcome cmake_install(const fs::path& prefix, const std::string& destdir = "") const {
    auto invocation = program.invocation({"--install", CORVEL_BUILD_DIR, "--prefix", prefix.string()});
    invocation.program = "/usr/bin/cmake";
    if (!destdir.empty()) invocation.env["DESTDIR"] = destdir;
    return corvel_test::run(invocation);
  }

  // Under a bash without mapfile and readarray, as macOS's bash 3.2 is.
  corvel_test::Outcome make_uninstall(const fs::path& prefix) const {
    const auto old_bash = scratch.path() / "old-bash.sh";
    corvel_test::write_file(old_bash, "enable -n mapfile readarray\n");
    // -s keeps make from echoing recipes and from announcing the directory given with -C; the test
    // compares the output exactly.
    auto invocation = program.invocation({"-s", "-C", CORVEL_SOURCE_DIR, "uninstall", "PREFIX=" + prefix.string()});
    invocation.program = "/usr/bin/make";
    // A non-interactive bash sources the file named by BASH_ENV before its script, so the builtins
    // are disabled by then.
    invocation.env["BASH_ENV"] = old_bash.string();
    return corvel_test::run(invocation);
  }

  Program program;
  // Built from program.root, so it must stay declared after program.
  fs::path prefix = program.root / "prefix";
  corvel_test::TempDir scratch;  // outside the tree the tests compare
};

TEST_F(Install, InstallsExactlyItsFilesTwiceOverAndUninstallsThem) {
  // A foreign file in a shared directory: uninstalling has to leave both it and bin/ in place.
  corvel_test::write_file(prefix / "bin" / "someone-else", "#!/bin/sh\n");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto installed = cmake_install(prefix);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  }

  std::vector<std::string> expected{"bin/", "bin/someone-else"};
  for (const auto& file : INSTALLED_FILES) {
    // Adds each parent directory: "share/man/man1/x" gives "share/man/man1/", "share/man/" and
    // "share/", then stops at the empty path.
    for (auto dir = fs::path(file).parent_path(); !dir.empty(); dir = dir.parent_path()) {
      expected.push_back(dir.string() + "/");
    }
    expected.push_back(file);
  }
  std::sort(expected.begin(), expected.end());
  // unique() drops only adjacent duplicates, such as the repeated "share/", hence the sort before
  // it.
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(tree(prefix), expected);
  std::vector<std::string> outside;
  for (const auto& entry : tree(program.root.path())) {
    // Keeps "prefix/" itself but skips its contents, so a file written beside the prefix shows up
    // here.
    if (!entry.starts_with("prefix/") || entry == "prefix/") outside.push_back(entry);
  }
  EXPECT_EQ(outside, (std::vector<std::string>{"home/", "prefix/"}));

  EXPECT_EQ(corvel_test::read_file(prefix / "share/man/man1/corvel-dingtalk.1"),
            corvel_test::read_file(fs::path(CORVEL_SOURCE_DIR) / "modules/dingtalk/corvel-dingtalk.1"));
  auto bash = program.run({"completions", "bash"});
  EXPECT_EQ(corvel_test::read_file(prefix / "share/bash-completion/completions/corvel-dingtalk"), bash.out);
  auto version = program.run({"--version"});
  auto installed_version = program.invocation({"--version"});
  installed_version.program = prefix / "bin" / "corvel-dingtalk";
  EXPECT_EQ(corvel_test::run(installed_version).out, version.out);

  auto removed = make_uninstall(prefix);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(tree(prefix), (std::vector<std::string>{"bin/", "bin/someone-else"}));

  // With the manifest gone, a repeated uninstall still has to succeed and say so.
  auto nothing_left = make_uninstall(prefix);
  EXPECT_EQ(nothing_left.status, 0) << nothing_left.err;
  EXPECT_EQ(nothing_left.out, "uninstall: nothing installed under " + prefix.string() + "\n");
}

TEST_F(Install, DestdirIsPutInFrontOfThePrefix) {
  auto installed = cmake_install("/opt/corvel", (program.root / "stage").string());
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  std::vector<std::string> expected;
  for (const auto& file : INSTALLED_FILES) expected.push_back("opt/corvel/" + file);
  std::vector<std::string> files;
  for (const auto& entry : tree(program.root / "stage")) {
    if (!entry.ends_with("/")) files.push_back(entry);
  }
  EXPECT_EQ(files, expected);
  auto listed = corvel_test::read_file(program.root / "stage/opt/corvel/share/corvel-dingtalk/install-manifest");
  std::vector<std::string> manifest;
  // Splits at newlines: "a\nbc\n" gives "a" and "bc". Text after the last newline would be
  // ignored.
  for (std::size_t start = 0, end; (end = listed.find('\n', start)) != std::string::npos; start = end + 1) {
    manifest.push_back(listed.substr(start, end - start));
  }
  std::sort(manifest.begin(), manifest.end());
  // Equal to the bare list, so the entries carry neither the stage directory nor "opt/corvel/".
  EXPECT_EQ(manifest, INSTALLED_FILES);
}

}  // namespace
}  // namespace corvel_dingtalk
