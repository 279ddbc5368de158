#pragma once

#include <span>
#include <string>
#include <string_view>

#include "verb_table.hpp"

namespace corvel_dingtalk::completion {

// bash and zsh share the shape of their scripts: `case` statements over the verb's
// subcommands (@SUBS@), each form's flags (@FLAGS@), the values of "{form} {flag}" (@VALUES@)
// and each form's first operand (@OPERANDS@), plus @TOP@ and @VERBS@. `reply` gives the shell
// code that offers what a completion completes to.
using Reply = std::string (*)(const Completion& completion);

std::string case_script(std::string_view script, Reply reply, std::span<const VerbRow> verbs);

}  // namespace corvel_dingtalk::completion
