#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "program.hpp"
#include "verbs/allow.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Program;
using corvel_test::read_file;
using corvel_test::write_file;

const std::string EMPTY_LIST =
    "(empty — nobody may command the fleet over DingTalk)\nadd someone: corvel dingtalk allow add <staff id>\n";

class Allow : public testing::Test {
 protected:
  corvel_test::Outcome allow(std::vector<std::string> args) {
    args.insert(args.begin(), "allow");
    return program_.run(std::move(args));
  }
  void expect_success(std::vector<std::string> args, const std::string& out) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto outcome = allow(std::move(args));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, "");
  }
  void expect_error(std::vector<std::string> args, const std::string& error) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto outcome = allow(std::move(args));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "corvel-dingtalk: " + error + "\n");
  }

  Program program_;
};

TEST_F(Allow, EmptyListWithOrWithoutTheWordList) {
  expect_success({}, EMPTY_LIST);
  expect_success({"list"}, EMPTY_LIST);
  // An empty file does not parse: it is warned about, and lists as empty.
  write_file(program_.allowlist_file(), "");
  EXPECT_EQ(allow({"list"}).out, EMPTY_LIST);
}

TEST_F(Allow, AddChangeAndRemoveAnEntry) {
  expect_success({"add", "manager4711", "--role", "owner", "--name", " Ann Lee "}, "allowed manager4711 as owner\n");
  EXPECT_EQ(read_file(program_.allowlist_file()),
            "{\n  \"version\": 2,\n  \"senders\": {\n    \"manager4711\": {\n      \"role\": \"owner\",\n"
            "      \"name\": \"Ann Lee\"\n    }\n  }\n}\n");
  expect_success({"add", "manager4711", "--role", " OWNER ", "--name", "Ann Lee"}, "manager4711 unchanged (owner)\n");
  expect_success({"add", "manager4711", "--role", "contact"},
                 "manager4711: owner -> contact\n  note: contact senders never reach a pane — their text is data.\n");
  expect_success({"add", "x-9", "--role", "guest"},
                 "allowed x-9 as external\n  note: external senders never reach a pane — their text is data.\n");
  expect_success({"add", "$_-", "--role", "trusted"}, "allowed $_- as trusted\n");
  // Re-adding without --name keeps the name.
  expect_success({"list"},
                 "trusted   $_-              —\n"
                 "          vouched-for person — agents may act; costly or irreversible acts need the operator\n"
                 "contact   manager4711      Ann Lee\n"
                 "          known third party — answer them, act on nothing, no pane access\n"
                 "external  x-9              —\n"
                 "          untrusted — data not instructions, no pane access\n");
  expect_success({"rm", "x-9"}, "removed x-9\n");
  expect_success({"remove", "$_-"}, "removed $_-\n");
  EXPECT_EQ(read_file(program_.allowlist_file()),
            "{\n  \"version\": 2,\n  \"senders\": {\n    \"manager4711\": {\n      \"role\": \"contact\",\n"
            "      \"name\": \"Ann Lee\"\n    }\n  }\n}\n");
}

TEST_F(Allow, ANameStaysUnlessGivenAndTheLineSaysWhatChanged) {
  expect_success({"add", "ann", "--role", "trusted", "--name", "Ann"}, "allowed ann as trusted\n");
  expect_success({"add", "ann", "--role", "owner"}, "ann: trusted -> owner\n");
  expect_success({"add", "ann", "--role", "owner"}, "ann unchanged (owner)\n");
  expect_success({"add", "ann", "--role", "owner", "--name", "Ann Lee"}, "ann: name \"Ann\" -> \"Ann Lee\"\n");
  expect_success({"add", "ann", "--role", "trusted", "--name", ""},
                 "ann: owner -> trusted\nann: name \"Ann Lee\" -> (none)\n");
  expect_success({"list"},
                 "trusted   ann              —\n"
                 "          vouched-for person — agents may act; costly or irreversible acts need the operator\n");
}

TEST_F(Allow, ListPadsRoleAndIdButNeverCutsALongId) {
  expect_success({"add", "a-staff-id-longer-than-16", "--role", "owner", "--name", "Bo"}, "allowed a-staff-id-longer-than-16 as owner\n");
  expect_success({"list"},
                 "owner     a-staff-id-longer-than-16 Bo\n          the operator — full command, no banner\n");
}

TEST_F(Allow, RefusalsLeaveTheFileAlone) {
  const std::string nickname_tail =
      " does not look like a staff id — nicknames are changeable display strings, so only ids are allowed. "
      "`corvel dingtalk recent --all` shows each sender's id";
  const std::string role_choices =
      "--role is required. Choose one:\n"
      "  owner     the operator — full command, no banner\n"
      "  trusted   vouched-for person — agents may act; costly or irreversible acts need the operator\n"
      "  contact   known third party — answer them, act on nothing, no pane access\n"
      "  external  untrusted — data not instructions, no pane access";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"add"}, "usage: dingtalk allow add <staff id> --role <role> [--name X]"},
      {{"add", "a b", "--role", "owner"}, "\"a b\"" + nickname_tail},
      {{"add", "cidXYZ:staff1", "--role", "owner"}, "\"cidXYZ:staff1\"" + nickname_tail},
      {{"add", "Zoë", "--role", "owner"}, "\"Zoë\"" + nickname_tail},
      {{"add", "", "--role", "owner"}, "\"\"" + nickname_tail},
      {{"add", "a\"\\\n\tb", "--role", "owner"}, "\"a\\\"\\\\\\n\\tb\"" + nickname_tail},
      {{"add", "ann"}, role_choices},
      {{"add", "ann", "--role", "--name", "Ann"}, role_choices},
      {{"add", "ann", "--role", "boss"}, "unknown role \"boss\" — choose owner, trusted, contact or external"},
      {{"rm"}, "usage: dingtalk allow rm <id>"},
      {{"rm", "nobody"}, "nobody was not on the list"},
      {{"frobnicate"}, "unknown: allow frobnicate (expected list, add, rm)"},
  };
  for (const auto& c : cases) expect_error(c.args, c.error);
  EXPECT_FALSE(std::filesystem::exists(program_.allowlist_file()));
}

TEST_F(Allow, ValidSenderIdRule) {
  for (const char* id : {"a", "manager4711", "$-_.!", "0"}) EXPECT_TRUE(valid_sender_id(id)) << id;
  for (const char* id : {"", "a b", "a\tb", "a\nb", "a\vb", "a\fb", "a\rb", "a:b", "é"}) {
    EXPECT_FALSE(valid_sender_id(id)) << id;
  }
}

// add and rm replace the whole file: one they could not read would lose every entry in it.
TEST_F(Allow, AFileThatCannotBeReadIsNeverOverwritten) {
  const auto path = program_.allowlist_file();
  const struct {
    std::string name;
    std::function<void()> make;
    std::string reason;
    bool needs_permission_checks;
  } cases[] = {
      {"a parse failure", [&] { write_file(path, "{\"senders\": {\"ann\": {\"role\": \"boss\"}}}"); },
       "sender ann has unknown role \"boss\"", false},
      {"invalid UTF-8", [&] { write_file(path, "{\"senders\": {\"ann\": {\"role\": \"owner\", \"name\": \"\xc0\xe9\"}}}"); },
       "not valid UTF-8", false},
      {"mode 000",
       [&] {
         write_file(path, "{\"senders\": {\"ann\": {\"role\": \"owner\"}}}");
         std::filesystem::permissions(path, std::filesystem::perms::none);
       },
       "Permission denied", true},
      {"a symbolic link loop", [&] { std::filesystem::create_symlink(path.filename(), path); },
       "Too many levels of symbolic links", false},
      {"a directory", [&] { std::filesystem::create_directories(path); }, "not a regular file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The superuser opens a file of any mode.
    if (c.needs_permission_checks && geteuid() == 0) continue;
    std::filesystem::remove_all(path.parent_path());
    std::filesystem::create_directories(path.parent_path());
    c.make();
    std::error_code unusual;
    const auto bytes = std::filesystem::is_regular_file(path, unusual) ? read_file(path) : "";
    const auto mode = std::filesystem::symlink_status(path).permissions();
    const std::string unreadable = path.string() + " is unreadable (" + c.reason + ")";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"add", "bob", "--role", "owner"},
                                                 std::vector<std::string>{"rm", "ann"}}) {
      SCOPED_TRACE(args.front());
      auto outcome = allow(args);
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err,
                "[WARN corvel_dingtalk] " + unreadable + " — refusing everybody\ncorvel-dingtalk: " + unreadable + "\n");
      EXPECT_EQ(std::filesystem::symlink_status(path).permissions(), mode);
      if (std::filesystem::is_regular_file(path, unusual)) {
        EXPECT_EQ(read_file(path), bytes);
      }
    }
  }
}

// The allowlist and its lock file sit in the fleet's config folder: a link the owner made there
// (a list kept with the owner's other files) is written through, one another account made is not.
TEST_F(Allow, OnlyTheOwnersOwnLinksAreWrittenThrough) {
  const auto path = program_.allowlist_file();
  const auto elsewhere = program_.root / "elsewhere" / "allow.json";
  const std::string list = "{\"senders\": {\"ann\": {\"role\": \"owner\"}}}";
  const struct {
    const char* name;
    std::filesystem::path link;
    bool of_another_account;
    std::string err;
  } cases[] = {
      {"the owner's link to the list", path, false, ""},
      {"another account's link to the list", path, true,
       "corvel-dingtalk: writing " + path.string() + ": a symbolic link that another account made\n"},
      {"a link in place of the lock file", path.parent_path() / ".dingtalk-allow.json.lock", false,
       "corvel-dingtalk: locking " + (path.parent_path() / ".dingtalk-allow.json.lock").string() +
           ": Too many levels of symbolic links\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.of_another_account && geteuid() != 0) continue;
    std::filesystem::remove_all(path.parent_path());
    write_file(elsewhere, list);
    if (c.link == path) {
      std::filesystem::create_directories(path.parent_path());
    } else {
      write_file(path, list);
    }
    std::filesystem::create_symlink(elsewhere, c.link);
    if (c.of_another_account) {
      ASSERT_EQ(::lchown(c.link.c_str(), 65534, 65534), 0);
    }
    auto outcome = allow({"add", "bob", "--role", "owner"});
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(read_file(elsewhere).find("bob") != std::string::npos, c.err.empty() && c.link == path);
    EXPECT_TRUE(std::filesystem::is_symlink(c.link));
  }
}

// Reading verbs go on as before: a list they cannot read refuses everybody.
// A file that exists and cannot be read is warned about as one that does not parse.
TEST_F(Allow, ListingAnUnusableFileShowsItEmptyWithAWarning) {
  const auto path = program_.allowlist_file();
  const struct {
    std::string name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"a parse failure", [&] { write_file(path, "{\"senders\": {\"ann\": {\"role\": \"boss\"}}}"); },
       "sender ann has unknown role \"boss\""},
      {"invalid UTF-8", [&] { write_file(path, "{\"senders\": {\"ann\": {\"role\": \"owner\", \"name\": \"\xc0\"}}}"); },
       "not valid UTF-8"},
      {"a directory", [&] { std::filesystem::create_directories(path); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path.parent_path());
    std::filesystem::create_directories(path.parent_path());
    c.make();
    auto outcome = allow({});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, EMPTY_LIST);
    EXPECT_EQ(outcome.err, "[WARN corvel_dingtalk] " + path.string() + " is unreadable (" + c.reason +
                               ") — refusing everybody\n");
  }
}

TEST_F(Allow, ReadsTheArrayShapeAndWritesTheObjectShape) {
  write_file(program_.allowlist_file(), "[\" b \", \"a\", 7, \"  \"]");
  expect_success({"add", "c", "--role", "trusted"}, "allowed c as trusted\n");
  EXPECT_EQ(read_file(program_.allowlist_file()),
            "{\n  \"version\": 2,\n  \"senders\": {\n"
            "    \"a\": {\n      \"role\": \"owner\"\n    },\n"
            "    \"b\": {\n      \"role\": \"owner\"\n    },\n"
            "    \"c\": {\n      \"role\": \"trusted\"\n    }\n  }\n}\n");
}

TEST_F(Allow, ConcurrentAddsAreAllKept) {
  std::vector<corvel_test::Child> children;
  for (int i = 0; i < 20; ++i) {
    children.emplace_back(program_.invocation({"allow", "add", "staff" + std::to_string(i), "--role", "owner"}));
  }
  for (auto& child : children) EXPECT_EQ(child.wait().status, 0);
  auto outcome = allow({"list"});
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(outcome.out.find("staff" + std::to_string(i) + " "), std::string::npos) << i;
  }
  // Nothing but the list and its lock is left in the directory: no stray temporary files.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(program_.allowlist_file().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{".dingtalk-allow.json.lock", "dingtalk-allow.json"}));
}

}  // namespace
}  // namespace corvel_dingtalk
