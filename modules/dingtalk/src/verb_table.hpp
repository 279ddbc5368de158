#pragma once

#include <span>
#include <string_view>

#include "verb.hpp"

// The verbs the program dispatches to, with what each one's flags and operands are. `run`
// dispatches on it and the shell completion scripts are generated from it, so a verb added
// here is both runnable and completed.
namespace corvel_dingtalk {

// What a word completes to.
enum class Completes {
  nothing,      // a presence flag, or an operand with no completion
  text,         // a value the shell cannot guess (a name, a number)
  words,        // one of a fixed set of words
  staff_ids,    // the staff ids of the allowlist
  message_ids,  // the ids of received messages in the journal
  sent_ids,     // the ids `send` printed for the robot's own messages in the journal
  files,
  directories,
};

struct Completion {
  Completes kind = Completes::nothing;
  std::string_view words{};  // for Completes::words: separated by spaces
};

struct Flag {
  std::string_view name;
  Completion value{};  // Completes::nothing: the flag takes no value
};

// One form of a verb: the verb itself (`sub` empty), or one of its subcommands ("allow rm").
struct Form {
  std::string_view sub;
  std::span<const Flag> flags;
  Completion operand{};  // the first positional argument
};

struct VerbRow {
  std::string_view name;
  Verb verb;
  std::span<const Form> forms;  // the verb's own form first, then its subcommands
  std::span<const Flag> unlisted_flags{};  // read by the verb, never offered (the scripts' own)
};

std::span<const VerbRow> verb_table();

}  // namespace corvel_dingtalk
