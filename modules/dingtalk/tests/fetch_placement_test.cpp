// Where `fetch` writes, when another local account can write to the folders on the way: nothing
// goes through a link or into a folder it left there, and runs at once never take each other's
// names.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "corvel_test/temp_dir.hpp"
#include "fetch_fixture.hpp"

namespace corvel_dingtalk {
namespace {

namespace fs = std::filesystem;
using corvel_dingtalk_test::names_in;

using FetchPlacement = corvel_dingtalk_test::FetchFixture;

// The account that stands for "another local user": nobody, which only root can give things to.
constexpr uid_t NOBODY = 65534;
bool can_play_another_account() { return ::geteuid() == 0; }

void give_to_nobody(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), NOBODY, NOBODY), 0) << path; }

std::string mark_of(const std::string& id) { return R"({"id":")" + id + R"(","attachment":1})" "\n"; }

struct PlacementCase {
  const char* name;
  bool needs_another_account;
  std::vector<std::string> args;  // after "fetch msgS1"
  std::function<void(const fs::path& root)> plant;
  std::string out;  // relative to the root; or the error after "corvel-dingtalk: "
  bool fails = false;
};

// Each of what another account could leave in a shared folder, and where the file then goes. The
// victim folder holds a file that must never change, and takes no new one.
TEST_F(FetchPlacement, NothingGoesThroughALinkOrIntoAFolderOfAnotherAccount) {
  store_file("msgS1", "notes.txt", "the attachment");
  const std::string victim_text = "the victim's own notes";
  const std::string dingtalk = (program_.fleet / "var" / "dingtalk").string();
  const PlacementCase cases[] = {
      {"the issue's repro: a link in the old marks folder", false, {"--out", "shared"},
       [](const fs::path& at) {
         fs::create_directories(at / "shared" / ".fetched");
         fs::create_symlink(at / "victim" / "notes.txt", at / "shared" / ".fetched" / "notes.txt");
       },
       "shared/notes.txt"},
      {"a link under the attachment's name", false, {"--out", "shared"},
       [](const fs::path& at) {
         fs::create_directories(at / "shared");
         fs::create_symlink(at / "victim" / "notes.txt", at / "shared" / "notes.txt");
       },
       "shared/notes (2).txt"},
      {"a dangling link under the attachment's name", false, {"--out", "shared"},
       [](const fs::path& at) {
         fs::create_directories(at / "shared");
         fs::create_symlink(at / "victim" / "new.txt", at / "shared" / "notes.txt");
       },
       "shared/notes (2).txt"},
      {"a fifo under the attachment's name", false, {"--out", "shared"},
       [](const fs::path& at) {
         fs::create_directories(at / "shared");
         ASSERT_EQ(::mkfifo((at / "shared" / "notes.txt").c_str(), 0666), 0);
       },
       "shared/notes (2).txt"},
      {"a folder under the attachment's name", false, {"--out", "shared"},
       [](const fs::path& at) { fs::create_directories(at / "shared" / "notes.txt"); }, "shared/notes (2).txt"},
      {"a file of the same size under the name, and a marks folder linked to a forged mark", false, {"--out", "shared"},
       [](const fs::path& at) {
         corvel_test::write_file(at / "shared" / "notes.txt", "forged content");
         corvel_test::write_file(at / "forged" / "notes.txt", mark_of("msgS1"));
         fs::create_symlink(at / "forged", at / "shared" / ".fetched");
       },
       "shared/notes (2).txt"},
      {"a forged mark in a marks folder that others may write to", false, {"--out", "shared"},
       [](const fs::path& at) {
         corvel_test::write_file(at / "shared" / "notes.txt", "forged content");
         corvel_test::write_file(at / "shared" / ".fetched" / "notes.txt", mark_of("msgS1"));
         fs::permissions(at / "shared" / ".fetched", fs::perms::all);
       },
       "shared/notes (2).txt"},
      {"a forged mark in a marks folder of another account", true, {"--out", "shared"},
       [](const fs::path& at) {
         corvel_test::write_file(at / "shared" / "notes.txt", "forged content");
         corvel_test::write_file(at / "shared" / ".fetched" / "notes.txt", mark_of("msgS1"));
         give_to_nobody(at / "shared" / ".fetched");
       },
       "shared/notes (2).txt"},
      {"a link of another account on the way to --out", true, {"--out", "shared/drop/dl"},
       [](const fs::path& at) {
         fs::create_directories(at / "shared");
         fs::create_symlink(at / "victim", at / "shared" / "drop");
         give_to_nobody(at / "shared" / "drop");
       },
       "using shared/drop/dl: a symbolic link on the way belongs to another account", true},
      {"--out itself a link of another account", true, {"--out", "shared/drop"},
       [](const fs::path& at) {
         fs::create_directories(at / "shared");
         fs::create_symlink(at / "victim", at / "shared" / "drop");
         give_to_nobody(at / "shared" / "drop");
       },
       "using shared/drop: a symbolic link on the way belongs to another account", true},
      {"the user's own link on the way to --out is followed", false, {"--out", "mine/dl"},
       [](const fs::path& at) {
         fs::create_directories(at / "elsewhere");
         fs::create_symlink(at / "elsewhere", at / "mine");
       },
       "mine/dl/notes.txt"},
      {"a shared --out folder of another account is fine", true, {"--out", "team"},
       [](const fs::path& at) {
         fs::create_directories(at / "team");
         fs::permissions(at / "team", fs::perms::all);
         give_to_nobody(at / "team");
       },
       "team/notes.txt"},
      {"the message's own folder a link of another account", true, {},
       [&](const fs::path& at) {
         fs::create_directories(dingtalk + "/files");
         fs::create_symlink(at / "victim", dingtalk + "/files/msgS1");
         give_to_nobody(dingtalk + "/files/msgS1");
       },
       "using " + dingtalk + "/files/msgS1: a symbolic link on the way belongs to another account", true},
      {"the program's folder owned by another account", true, {},
       [&](const fs::path&) {
         fs::create_directories(dingtalk + "/files");
         give_to_nobody(dingtalk + "/files");
       },
       "using " + dingtalk + "/files: not a folder of this account's own", true},
      {"a file in place of the program's folder", false, {},
       [&](const fs::path&) {
         fs::remove_all(dingtalk + "/files");
         corvel_test::write_file(dingtalk + "/files", "x");
       },
       "using " + dingtalk + "/files: not a folder", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_another_account && !can_play_another_account()) continue;
    // A folder of its own for each case: the journal remembers what was placed where.
    const fs::path root = program_.root / ("case-" + std::to_string(++n));
    const fs::path victim = root / "victim";
    fs::remove_all(files_dir());
    corvel_test::write_file(victim / "notes.txt", victim_text);
    c.plant(root);
    std::vector<std::string> args = {"fetch", "msgS1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto invocation = program_.invocation(args);
    invocation.program = "/bin/sh";
    invocation.args.insert(invocation.args.begin(), {"-c", "cd \"$0\" && exec \"$@\"", root.string(),
                                                     corvel_test::built_program("corvel-dingtalk").string()});
    auto outcome = program_.record(corvel_test::run(invocation));
    if (c.fails) {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.err, "corvel-dingtalk: " + c.out + "\n");
    } else {
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.out, (root / c.out).string() + "\n");
      EXPECT_EQ(corvel_test::read_file(root / c.out), "the attachment");
    }
    EXPECT_EQ(names_in(victim), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(corvel_test::read_file(victim / "notes.txt"), victim_text);
  }
}

// Another file under the attachment's name is never taken for it, even of the same size in the
// same inode (file systems hand a freed inode number out again).
TEST_F(FetchPlacement, AFileReplacedUnderItsNameIsNeverTakenForTheAttachment) {
  store_file("msgRe", "notes.txt", "the attachment");
  const fs::path out = program_.root / "shared";
  auto first = program_.run({"fetch", "msgRe", "--out", out.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  fs::remove(out / "notes.txt");
  corvel_test::write_file(out / "notes.txt", "forged content");
  auto again = program_.run({"fetch", "msgRe", "--out", out.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "corvel-dingtalk: attachment 1 (file): " + (out / "notes.txt").string() +
                           " already exists with other contents; not overwritten\n");
  EXPECT_EQ(corvel_test::read_file(out / "notes.txt"), "forged content");
}

// In a folder others may write to, a copy of the fetched file that another account put in its
// place, the same bytes, is not taken for this account's file: the attachment goes under the next
// free name, and the copy is left as it is.
TEST_F(FetchPlacement, AnotherAccountsCopyUnderItsNameIsNeverTakenForTheAttachment) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root to give a file to another account";
  store_file("msgCo", "notes.txt", "the attachment");
  const fs::path out = program_.root / "shared";
  auto first = program_.run({"fetch", "msgCo", "--out", out.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  give_to_nobody(out / "notes.txt");
  auto again = program_.run({"fetch", "msgCo", "--out", out.string()});
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, (out / "notes (2).txt").string() + "\n");
  EXPECT_EQ(corvel_test::read_file(out / "notes (2).txt"), "the attachment");
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"notes (2).txt", "notes.txt"}));
}

class FetchRace : public corvel_dingtalk_test::FetchFixture, public testing::WithParamInterface<const char*> {};

// Twelve runs at once into one folder, each for a message with a file of the same name: each run
// gets a file of its own holding its own bytes, and every file stays; with the journal in either
// home.
TEST_P(FetchRace, RunsAtOnceNeverTakeEachOthersName) {
  if (std::string(GetParam()) == "postgresql") use_postgres();
  constexpr int RUNS = 12;
  for (int k = 0; k < RUNS; ++k) {
    store_file("msgR" + std::to_string(k), "report.pdf", "report of message " + std::to_string(k));
  }
  const fs::path out = program_.root / "out9";
  std::vector<corvel_test::Child> children;
  for (int k = 0; k < RUNS; ++k) {
    children.emplace_back(program_.invocation({"fetch", "msgR" + std::to_string(k), "--out", out.string()}));
  }
  std::set<std::string> paths;
  for (int k = 0; k < RUNS; ++k) {
    SCOPED_TRACE(k);
    const auto outcome = program_.record(children[static_cast<std::size_t>(k)].wait());
    EXPECT_EQ(outcome.err, "");
    ASSERT_EQ(outcome.status, 0);
    ASSERT_TRUE(outcome.out.ends_with('\n'));
    const std::string path = outcome.out.substr(0, outcome.out.size() - 1);
    EXPECT_EQ(corvel_test::read_file(path), "report of message " + std::to_string(k));
    paths.insert(path);
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(RUNS));
  EXPECT_EQ(names_in(out).size(), static_cast<std::size_t>(RUNS));
  // And each finds its own file again.
  for (int k = 0; k < RUNS; ++k) {
    const auto again = program_.run({"fetch", "msgR" + std::to_string(k), "--out", out.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(paths.count(again.out.substr(0, again.out.size() - 1)), 1u) << again.out;
  }
  EXPECT_EQ(names_in(out).size(), static_cast<std::size_t>(RUNS));
}

INSTANTIATE_TEST_SUITE_P(Journals, FetchRace, testing::Values("sqlite", "postgresql"));

// The earlier program's marks in a folder of this account's own still count, once each.
TEST_F(FetchPlacement, AFolderTheEarlierProgramFetchedIntoKeepsItsFiles) {
  store_file("msgOld", "notes.txt", "the attachment");
  const fs::path out = program_.root / "old";
  corvel_test::write_file(out / "notes.txt", "the attachment");
  corvel_test::write_file(out / ".fetched" / "notes.txt", mark_of("msgOld"));
  fs::permissions(out / ".fetched", fs::perms::owner_all);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto outcome = program_.run({"fetch", "msgOld", "--out", out.string()});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, (out / "notes.txt").string() + "\n");
    fs::remove_all(out / ".fetched");  // the journal has the record now
  }
  EXPECT_EQ(names_in(out), std::vector<std::string>{"notes.txt"});
}

}  // namespace
}  // namespace corvel_dingtalk
