#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "verb_table.hpp"

// What the three completion script generators read from the verb table, in the shape shell
// code wants: words joined by spaces, and each form under its key ("send", "allow rm").
namespace corvel_dingtalk::completion {

// The options that stand in place of a verb.
inline constexpr std::string_view TOP_LEVEL_OPTIONS = "--help --version --describe";

struct KeyedForm {
  std::string key;  // "{verb}" or "{verb} {sub}"
  const Form* form;
};

std::string verb_names(std::span<const VerbRow> verbs);
// The verb's subcommands, or "" when it has none.
std::string sub_names(const VerbRow& verb);
std::vector<KeyedForm> keyed_forms(std::span<const VerbRow> verbs);
std::string flag_names(const Form& form);
// Only the flags that take a value.
std::string valued_flag_names(const Form& form);
// The argument of the hidden `completions --ids` for a kind of id ("staff", "messages", "sent"); empty
// for kinds that are not ids.
std::string_view ids_kind(Completes kind);

}  // namespace corvel_dingtalk::completion
