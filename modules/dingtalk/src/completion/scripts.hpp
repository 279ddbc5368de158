#pragma once

#include <span>
#include <string>

#include "verb_table.hpp"

// Completion scripts for the three shells, generated from the verb table: verbs, each form's
// flags, the values of flags that take one, and the first operand of each form. Staff and
// message ids are asked of the program itself (`completions --ids staff|messages`) as the user
// types, so they follow the allowlist and the journal.
namespace corvel_dingtalk::completion {

std::string bash_script(std::span<const VerbRow> verbs);
std::string zsh_script(std::span<const VerbRow> verbs);
std::string fish_script(std::span<const VerbRow> verbs);

}  // namespace corvel_dingtalk::completion
