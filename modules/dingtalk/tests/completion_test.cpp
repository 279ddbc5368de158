#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "completion/scripts.hpp"
#include "corvel_test/terminal.hpp"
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
  // Interactive, with no rc file of the user's or the system's: the arguments, and the line typed
  // at the first prompt (START> ) that loads $COMPLETION_SCRIPT and sets the prompt to LOADED> .
  std::vector<std::string> interactive;
  std::string setup;
};

// GoogleTest finds this by argument lookup and prints the shell's name for a parameter instead of
// its raw bytes.
void PrintTo(const Shell& shell, std::ostream* out) { *out << shell.name; }

const std::vector<Shell>& shells() {
  // bash and zsh where both Debian and macOS have them.
  static const std::vector<Shell> all{
      // macOS's bash 3.2 has neither mapfile nor readarray: the script must do without them.
      {"bash", "/bin/bash", "enable -n mapfile readarray; source \"$0\"",
       "enable -n mapfile readarray; source \"$0\"; COMP_WORDS=(corvel-dingtalk \"$@\"); COMP_CWORD=$#; "
       "COMP_LINE=\"corvel-dingtalk $*\"; COMP_POINT=${#COMP_LINE}; "
       "_corvel_dingtalk corvel-dingtalk \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"; "
       "printf '%s\\n' \"${COMPREPLY[@]}\"",
       {"--norc", "--noprofile", "-i"},
       "PS1=$LOADED_PROMPT; source \"$COMPLETION_SCRIPT\""},
      // Outside a completion widget compadd cannot run: a stand-in prints what would be offered
      // for the word under the cursor. compinit keeps what it found in a dump (ZCOMPDUMP, one per
      // test) for the next run: finding it all again takes about a second each time.
      {"zsh", "/bin/zsh", "autoload -Uz compinit && compinit -u -C -d \"$ZCOMPDUMP\" && source \"$0\"",
       "autoload -Uz compinit && compinit -u -C -d \"$ZCOMPDUMP\" && source \"$0\"; "
       "compadd() { local w; for w in \"${@[$(( ${@[(i)--]} + 1 )),-1]}\"; do "
       "[[ $w == \"${words[CURRENT]}\"* ]] && print -r -- $w; done; }; "
       "words=(corvel-dingtalk \"$@\"); CURRENT=${#words}; _corvel_dingtalk",
       {"-f", "-i"},
       "PS1=$LOADED_PROMPT; autoload -Uz compinit && compinit -u -C -d \"$ZCOMPDUMP\" && source \"$COMPLETION_SCRIPT\""},
      {"fish", "/usr/bin/fish", "source $argv[1]",
       "source $argv[1]; complete -C (string join ' ' -- corvel-dingtalk $argv[2..-1])",
       {"--no-config", "-i", "-C", "source $COMPLETION_SCRIPT; function fish_prompt; printf %s $LOADED_PROMPT; end"},
       ""},
  };
  return all;
}

// Empty lines are dropped because bash's printf still prints one newline when COMPREPLY is empty,
// which would otherwise count as an offered candidate.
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

  // Starts from the program's own invocation, which brings its environment along, and swaps in the
  // shell and its arguments.
  corvel_test::Outcome in_shell(const std::string& code, std::vector<std::string> words) const {
    auto invocation = program.invocation({});
    invocation.program = GetParam().binary;
    // Each shell has its own switch for skipping the user's startup files: --no-config for fish,
    // -f for zsh and --norc for bash. Settings from those files could change the candidates or
    // print something.
    invocation.args = {GetParam().name == "fish" ? "--no-config" : "-f", "-c", code};
    if (GetParam().name == "bash") invocation.args.front() = "--norc";
    // The first argument after the code is $0 in bash and zsh but $argv[1] in fish, so the script
    // path has to come before the words.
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
    // Only the output is sorted here, so `offered` must already be in byte order or the comparison
    // fails.
    EXPECT_EQ(sorted_lines(completed.out), offered);
  }

  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  };

  Program program;
  // Declared after program because its initial value reads program.root.
  std::filesystem::path script = program.root / "completion-script";
};

// A script is sourced when the shell starts, so any output here would show up in each new session.
TEST_P(Completion, ScriptLoadsWithoutAWord) {
  auto loaded = in_shell(GetParam().load, {});
  EXPECT_EQ(loaded.status, 0);
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(loaded.out, "");
}

TEST_P(Completion, CompletesVerbsFlagsValuesAndIds) {
  // The rows cover verbs, flags of a verb, flags after an operand ("recent 5 --a"), values of a
  // flag and ids from the allowlist. After "send ann" the next word is free text, so nothing is
  // offered.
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
  // Replaces the script that SetUp wrote; in_shell reads the same path, so the next completion
  // uses this table.
  corvel_test::write_file(script, shell == "bash"  ? completion::bash_script(TABLE)
                                  : shell == "zsh" ? completion::zsh_script(TABLE)
                                                   : completion::fish_script(TABLE));
  // The row with from_me set is a sent message. Its stored id "ann:send-1" is offered as "send-1",
  // and it does not appear among the ids for fetch.
  corvel_dingtalk_test::store_all(program.journal_file(),
                                  {{.platform_id = "msg-1", .from_id = "ann", .body = "a", .at = 1},
                                   {.platform_id = "ann:send-1", .from_id = "robot", .body = "b", .at = 2, .from_me = true},
                                   {.platform_id = "msg-2", .from_id = "bob", .body = "c", .at = 3}});
  // A second word after "fetch" gets no candidates because the form has a single operand.
  const Case cases[] = {
      {{"fetch", ""}, {"msg-1", "msg-2"}},
      {{"fetch", "msg-2", ""}, {}},
      {{"recall", "s"}, {"send-1"}},
  };
  for (const auto& c : cases) expect_offered(c.words, c.offered);
}

// Message ids come off the wire. Typed into an interactive shell on a terminal,
// `corvel-dingtalk fetch {typed}<TAB><Enter>` runs the program with the id completed as one
// literal word, whatever the id holds, and nothing in it runs. An id that cannot be one word on a
// command line (a line break, a control or a bidirectional character) is not offered: the word
// stays as typed. What the shell inserted is read from the arguments the program got, as only
// they show what the command line does.
TEST_P(Completion, TypedCompletionPassesEachIdAsOneLiteralWord) {
  const std::string& shell = GetParam().name;
  const struct {
    std::string id;
    std::string typed;
    std::string passed;  // the word after "fetch", none when empty
    std::optional<std::pair<std::string, std::string>> but_in{};  // a shell that passes another word
  } cases[] = {
      {"re`id`x", "re", "re`id`x"},
      {"msgV${DINGTALK_CLIENT_SECRET}", "msgV", "msgV${DINGTALK_CLIENT_SECRET}"},
      {"m$(id)$HOME", "m", "m$(id)$HOME"},
      // fish would leave a leading ~ to be expanded when nothing of the word is typed yet, so it
      // offers such an id only once \~ is typed.
      {"~root", "", "~root", {{"fish", ""}}},
      {"~root", "\\~", "~root"},
      {"a)b(c", "", "a)b(c"},
      {"s;id&x|y", "s", "s;id&x|y"},
      {"<in>out", "", "<in>out"},
      {"sp ace  two", "sp", "sp ace  two"},
      {"q\"uo'te", "q", "q\"uo'te"},
      {"b\\sl\\", "b", "b\\sl\\"},
      {"*", "", "*"},
      {"st?[ab]", "st", "st?[ab]"},
      {"ba!ng!!", "ba", "ba!ng!!"},
      {"#hash", "", "#hash"},
      {"=ls", "", "=ls"},
      {"{a,b}", "", "{a,b}"},
      // bash would put the id after the typed "key=" (COMP_WORDBREAKS), so it offers none there.
      {"key=value:x", "key=", "key=value:x", {{"bash", "key="}}},
      {"key=value:x", "key", "key=value:x"},
      {"né中-😀", "n", "né中-😀"},
      {"staff\nmsg-forged", "msg-f", "msg-f"},
      {"ctl\x1b[31mred\x01", "ctl", "ctl"},
      {"tab\tx", "tab", "tab"},
      {"c1\xc2\x9bx", "c1", "c1"},
      {"ls\u2028x", "ls", "ls"},
      {"rlo\u202efdp.exe", "rlo", "rlo"},
  };
  // What `*` would expand to, were it left unquoted.
  const auto directory = program.root / "cwd";
  corvel_test::write_file(directory / "glob-hit", "");
  // Stands in for the program on the command line: the completion script's questions go to the
  // real program, and a run records its arguments.
  const auto stand_in = program.root / "bin" / "corvel-dingtalk";
  corvel_test::write_file(stand_in, "#!/bin/sh\n"
                                    "if [ \"$1\" = completions ]; then exec \"$REAL_PROGRAM\" \"$@\"; fi\n"
                                    "printf '%s\\0' \"$@\" > \"$ARGV_FILE.part\" && mv \"$ARGV_FILE.part\" \"$ARGV_FILE\" &&"
                                    " echo ARGV-RECORDED\n");
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  auto invocation = program.invocation({});
  invocation.program = GetParam().binary;
  invocation.args = GetParam().interactive;
  invocation.env.insert({{"REAL_PROGRAM", corvel_test::built_program("corvel-dingtalk").string()},
                         {"COMPLETION_SCRIPT", script.string()},
                         {"PS1", "START> "},
                         {"LOADED_PROMPT", "LOADED> "},
                         {"TERM", "dumb"},
                         {"LC_ALL", "C.UTF-8"},
                         {"INPUTRC", "/dev/null"},
                         {"DINGTALK_CLIENT_SECRET", "sandbox-client-secret"}});
  invocation.env["PATH"] = stand_in.parent_path().string() + ":/usr/bin:/bin";
  constexpr auto LIMIT = std::chrono::seconds(30);
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.id) + " typed as " + testing::PrintToString(c.typed));
    std::filesystem::remove_all(program.journal_file().parent_path());
    corvel_dingtalk_test::store_all(program.journal_file(), {{.platform_id = c.id, .from_id = "ann", .body = "x", .at = 1}});
    const auto argv_file = program.root / ("argv-" + std::to_string(++run));
    invocation.env["ARGV_FILE"] = argv_file.string();

    corvel_test::Terminal terminal(invocation, directory);
    if (!GetParam().setup.empty()) {
      ASSERT_TRUE(terminal.wait_for("START> ", LIMIT)) << terminal.output();
      terminal.type(GetParam().setup + "\r");
    }
    ASSERT_TRUE(terminal.wait_for("LOADED> ", LIMIT)) << terminal.output();
    terminal.type("corvel-dingtalk fetch " + c.typed + "\t\r");
    if (!terminal.wait_for("ARGV-RECORDED", LIMIT)) {
      ADD_FAILURE() << "the command line did not run the program:\n" << terminal.output();
      continue;
    }

    const std::string passed = c.but_in && c.but_in->first == shell ? c.but_in->second : c.passed;
    std::vector<std::string> expected{"fetch"};
    if (!passed.empty()) expected.push_back(passed);
    std::vector<std::string> got;
    const std::string recorded = corvel_test::read_file(argv_file);
    for (std::size_t at = 0, end; (end = recorded.find('\0', at)) != std::string::npos; at = end + 1) {
      got.push_back(recorded.substr(at, end - at));
    }
    EXPECT_EQ(got, expected) << terminal.output();
  }
}

// The generator names the instances after the shells, so a failure reads as bash, zsh or fish
// instead of a number.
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
  // This fixture starts without a fleet directory, so the first loop meets missing files and can
  // also show that asking for ids creates none. "other" is a kind the verb does not know, and it
  // is just as silent.
  Program program;
  for (std::string kind : {"staff", "messages", "sent", "other"}) {
    SCOPED_TRACE(kind);
    auto outcome = program.run({"completions", "--ids", kind});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(program.fleet));

  // Now both files exist but cannot be parsed or opened as what they should be, which has to look
  // the same to the caller as a missing file.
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

// The scripts take one id a line and insert each as one word: an id that cannot be one (a line
// break, a control or a bidirectional character, no text at all) is left out.
TEST(CompletionsVerb, IdsThatCannotBeOneWordAreNotListed) {
  corvel_dingtalk_test::Program program;
  std::vector<corvel_dingtalk_test::Message> messages;
  for (std::string id : {"msg 1 'ok'", "zz\nstaff-0001", "cr\rx", "esc\x1b[2J", "c1\xc2\x85", "ls\u2028x",
                         "rlo\u202ex", "lrm\u200ex", "", "né中"}) {
    messages.push_back({.platform_id = id, .from_id = "ann", .body = "x", .at = 1});
  }
  corvel_dingtalk_test::store_all(program.journal_file(), messages);
  corvel_test::write_file(program.allowlist_file(),
                          R"({"version": 2, "senders": {"ann": {"role": "owner"}, "evil\nann": {"role": "owner"}}})");
  const struct {
    std::string kind;
    std::string listed;
  } cases[] = {{"messages", "né中\nmsg 1 'ok'\n"}, {"staff", "ann\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto outcome = program.run({"completions", "--ids", c.kind});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, c.listed);
    EXPECT_EQ(outcome.err, "");
  }
}

// The kind picks the direction: "messages" lists received ids and "sent" lists the robot's own.
// For sent ones the part up to the colon is removed, so "cidAbC==:send-2" gives "send-2", and time
// 4 comes before time 2.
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
