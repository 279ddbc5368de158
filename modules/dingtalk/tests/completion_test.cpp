#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "completion/scripts.hpp"
#include "journal_fixture.hpp"
#include "program.hpp"

namespace corvel_dingtalk {
namespace {

using corvel_dingtalk_test::Program;

// How each shell loads a script ($0) and completes the words after the program name, the
// last being the one under the cursor; the candidates come out one per line.
struct Shell {
  std::string name;
  std::string binary;
  std::string load;      // loads the script named by $0
  std::string complete;  // loads and completes the words in "$@"
};

void PrintTo(const Shell& shell, std::ostream* out) { *out << shell.name; }

const std::vector<Shell>& shells() {
  // bash and zsh where both Debian and macOS have them.
  static const std::vector<Shell> all{
      // macOS's bash 3.2 has neither mapfile nor readarray: the script must do without them.
      {"bash", "/bin/bash", "enable -n mapfile readarray; source \"$0\"",
       "enable -n mapfile readarray; source \"$0\"; COMP_WORDS=(corvel-dingtalk \"$@\"); COMP_CWORD=$#; "
       "_corvel_dingtalk corvel-dingtalk \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"; "
       "printf '%s\\n' \"${COMPREPLY[@]}\""},
      // Outside a completion widget compadd cannot run: a stand-in prints what would be offered
      // for the word under the cursor. compinit keeps what it found in a dump (ZCOMPDUMP, one per
      // test) for the next run: finding it all again takes about a second each time.
      {"zsh", "/bin/zsh", "autoload -Uz compinit && compinit -u -C -d \"$ZCOMPDUMP\" && source \"$0\"",
       "autoload -Uz compinit && compinit -u -C -d \"$ZCOMPDUMP\" && source \"$0\"; "
       "compadd() { local w; for w in \"${@[$(( ${@[(i)--]} + 1 )),-1]}\"; do "
       "[[ $w == \"${words[CURRENT]}\"* ]] && print -r -- $w; done; }; "
       "words=(corvel-dingtalk \"$@\"); CURRENT=${#words}; _corvel_dingtalk"},
      {"fish", "/usr/bin/fish", "source $argv[1]",
       "source $argv[1]; complete -C (string join ' ' -- corvel-dingtalk $argv[2..-1])"},
  };
  return all;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class Completion : public testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(GetParam().binary)) GTEST_SKIP() << GetParam().binary << " is not installed";
    program.env["PATH"] = corvel_test::built_program("corvel-dingtalk").parent_path().string() + ":/usr/bin:/bin";
    program.env["ZCOMPDUMP"] = (program.root / "zcompdump").string();
    auto generated = program.run({"completions", GetParam().name});
    ASSERT_EQ(generated.status, 0) << generated.err;
    corvel_test::write_file(script, generated.out);
    corvel_test::write_file(program.allowlist_file(),
                            R"({"version": 2, "senders": {"ann": {"role": "owner"}, "bob": {"role": "contact"}}})");
  }

  corvel_test::Outcome in_shell(const std::string& code, std::vector<std::string> words) const {
    auto invocation = program.invocation({});
    invocation.program = GetParam().binary;
    invocation.args = {GetParam().name == "fish" ? "--no-config" : "-f", "-c", code};
    if (GetParam().name == "bash") invocation.args.front() = "--norc";
    invocation.args.push_back(script.string());
    invocation.args.insert(invocation.args.end(), words.begin(), words.end());
    return corvel_test::run(invocation);
  }

  // Completing `words` (the last under the cursor) offers exactly `offered`, in any order.
  void expect_offered(const std::vector<std::string>& words, const std::vector<std::string>& offered) const {
    SCOPED_TRACE(testing::PrintToString(words));
    auto completed = in_shell(GetParam().complete, words);
    EXPECT_EQ(completed.status, 0) << completed.err;
    EXPECT_EQ(completed.err, "");
    EXPECT_EQ(sorted_lines(completed.out), offered);
  }

  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  };

  Program program;
  std::filesystem::path script = program.root / "completion-script";
};

TEST_P(Completion, ScriptLoadsWithoutAWord) {
  auto loaded = in_shell(GetParam().load, {});
  EXPECT_EQ(loaded.status, 0);
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(loaded.out, "");
}

TEST_P(Completion, CompletesVerbsFlagsValuesAndIds) {
  const Case cases[] = {
      {{"se"}, {"send", "service"}},
      {{"--v"}, {"--version"}},
      {{"inbox", "--p"}, {"--peek"}},
      {{"recent", "5", "--a"}, {"--all", "--allowed"}},
      {{"allow", ""}, {"add", "list", "rm"}},
      {{"allow", "add", "carl", "--role", "t"}, {"trusted"}},
      {{"allow", "add", "carl", "--"}, {"--name", "--role"}},
      {{"allow", "rm", "a"}, {"ann"}},
      {{"send", ""}, {"ann", "bob"}},
      {{"send", "ann", ""}, {}},
      {{"service", "install", "--d"}, {"--dry-run"}},
      {{"completions", "z"}, {"zsh"}},
  };
  for (const auto& c : cases) expect_offered(c.words, c.offered);
}

// Kinds of operand that no verb of this build uses yet, through a table of their own.
TEST_P(Completion, CompletesMessageAndSentIdsFromTheJournal) {
  static constexpr std::array<Form, 1> FETCH{{{"", {}, {Completes::message_ids}}}};
  static constexpr std::array<Form, 1> RECALL{{{"", {}, {Completes::sent_ids}}}};
  static constexpr std::array<VerbRow, 2> TABLE{{{"fetch", nullptr, FETCH}, {"recall", nullptr, RECALL}}};
  const auto& shell = GetParam().name;
  corvel_test::write_file(script, shell == "bash"  ? completion::bash_script(TABLE)
                                  : shell == "zsh" ? completion::zsh_script(TABLE)
                                                   : completion::fish_script(TABLE));
  corvel_dingtalk_test::store_all(program.journal_file(),
                                  {{.platform_id = "msg-1", .from_id = "ann", .body = "a", .at = 1},
                                   {.platform_id = "ann:send-1", .from_id = "robot", .body = "b", .at = 2, .from_me = true},
                                   {.platform_id = "msg-2", .from_id = "bob", .body = "c", .at = 3}});
  const Case cases[] = {
      {{"fetch", ""}, {"msg-1", "msg-2"}},
      {{"fetch", "msg-2", ""}, {}},
      {{"recall", "s"}, {"send-1"}},
  };
  for (const auto& c : cases) expect_offered(c.words, c.offered);
}

// Message ids come off the wire: the scripts offer them as they are and never run what they hold.
TEST_P(Completion, OffersHostileIdsLiterallyWithoutRunningThem) {
  static constexpr std::array<Form, 1> FETCH{{{"", {}, {Completes::message_ids}}}};
  static constexpr std::array<VerbRow, 1> TABLE{{{"fetch", nullptr, FETCH}}};
  const auto& shell = GetParam().name;
  corvel_test::write_file(script, shell == "bash"  ? completion::bash_script(TABLE)
                                  : shell == "zsh" ? completion::zsh_script(TABLE)
                                                   : completion::fish_script(TABLE));
  const auto pwned = (program.root / "pwned").string();
  const std::vector<std::string> ids{
      "msg$(touch${IFS}" + pwned + ")",
      "msg`touch " + pwned + "`",
      "msg(touch " + pwned + ")",
      "msg\"'$IFS*;x",
  };
  std::vector<corvel_dingtalk_test::Message> messages;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    messages.push_back({.platform_id = ids[i], .from_id = "ann", .body = "x", .at = static_cast<std::int64_t>(i + 1)});
  }
  corvel_dingtalk_test::store_all(program.journal_file(), messages);
  auto offered = ids;
  std::sort(offered.begin(), offered.end());
  expect_offered({"fetch", ""}, offered);
  expect_offered({"fetch", "msg`"}, {ids[1]});
  EXPECT_FALSE(std::filesystem::exists(pwned)) << "completing ran a command from a message id";
}

INSTANTIATE_TEST_SUITE_P(Shells, Completion, testing::ValuesIn(shells()),
                         [](const auto& info) { return info.param.name; });

TEST(CompletionsVerb, RefusesAMissingOrUnknownShell) {
  Program program;
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"completions"}, "corvel-dingtalk: usage: corvel-dingtalk completions bash|zsh|fish\n"},
      {{"completions", "tcsh"}, "corvel-dingtalk: unknown shell 'tcsh' — expected bash, zsh or fish\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto outcome = program.run(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
}

// The scripts call this while the user types: a broken or missing file gives nothing, never a
// message on the terminal, and nothing is created.
TEST(CompletionsVerb, IdsAreSilentOnEveryFailure) {
  Program program;
  for (std::string kind : {"staff", "messages", "sent", "other"}) {
    SCOPED_TRACE(kind);
    auto outcome = program.run({"completions", "--ids", kind});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(program.fleet));

  corvel_test::write_file(program.allowlist_file(), "{not json");
  corvel_test::write_file(program.journal_file(), "not a database");
  for (std::string kind : {"staff", "messages", "sent"}) {
    SCOPED_TRACE(kind);
    auto outcome = program.run({"completions", "--ids", kind});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
}

}  // namespace
}  // namespace corvel_dingtalk

namespace corvel_dingtalk {
namespace {

TEST(CompletionsVerb, MessageIdsAreTheNewestFirstReceivedOrSent) {
  corvel_dingtalk_test::Program program;
  corvel_dingtalk_test::store_all(program.journal_file(), {
                                                              {.platform_id = "msg-1", .from_id = "ann", .body = "a", .at = 1},
                                                              {.platform_id = "ann:send-1", .from_id = "robot", .body = "b", .at = 2, .from_me = true},
                                                              {.platform_id = "cidAbC==:send-2", .from_id = "robot", .body = "d", .at = 4, .from_me = true},
                                                              {.platform_id = "msg-2", .from_id = "bob", .body = "c", .at = 3},
                                                          });
  auto outcome = program.run({"completions", "--ids", "messages"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "msg-2\nmsg-1\n");
  EXPECT_EQ(outcome.err, "");
  outcome = program.run({"completions", "--ids", "sent"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "send-2\nsend-1\n");
  EXPECT_EQ(outcome.err, "");
}

}  // namespace
}  // namespace corvel_dingtalk
