#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "verb.hpp"
#include "verb_table.hpp"

// What `run` does with a verb's arguments before the verb sees them, from the verb's row of the
// verb table: "--flag=value" becomes "--flag value", "--help" or "-h" asks for the verb's usage,
// and an option the verb does not know is refused by `inbox` and reported by the others.
namespace corvel_dingtalk {

struct VerbArguments {
  Args args;
  bool help = false;
};

// How an option the verb does not know is met.
enum class UnknownOptions {
  refused,   // an error naming it and the verb's options
  reported,  // a line on standard error, then ignored
  ignored,   // ignored without a word
};

// `args`, the arguments after `row`'s verb word, made ready for the verb. Only what stands before a
// lone "--" is looked at.
std::expected<VerbArguments, std::string> verb_arguments(const VerbRow& row, const Args& args, UnknownOptions unknown);

// How `row`'s verb meets an option it does not know when standard error is a terminal or not:
// `inbox` hands messages out for good, so it never guesses; the others keep going.
UnknownOptions unknown_options_of(const VerbRow& row, bool error_is_terminal);

// The verb's options, as help and the refusals name them: "--json, --peek, --wait …" (not those
// only the completion scripts and tests use).
std::string option_names(const VerbRow& row);

// The verb's lines of the usage text, and its options.
std::string verb_usage(const VerbRow& row);

}  // namespace corvel_dingtalk
