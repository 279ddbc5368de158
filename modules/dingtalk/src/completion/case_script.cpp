#include "completion/case_script.hpp"

#include <array>
#include <utility>

#include "completion/forms.hpp"
#include "template_text.hpp"

namespace corvel_dingtalk::completion {
namespace {

std::string arm(std::string_view pattern, const std::string& body) {
  return "    \"" + std::string(pattern) + "\") " + body + " ;;\n";
}

bool offers_something(Completes kind) { return kind != Completes::nothing && kind != Completes::text; }

}  // namespace

std::string case_script(std::string_view script, Reply reply, std::span<const VerbRow> verbs) {
  std::string subs, flags, values, operands;
  for (const VerbRow& verb : verbs) {
    if (auto names = sub_names(verb); !names.empty()) subs += arm(verb.name, "subs=\"" + names + "\"");
  }
  for (const auto& [key, form] : keyed_forms(verbs)) {
    if (!form->flags.empty()) {
      flags += arm(key, "flags=\"" + flag_names(*form) + "\" valued=\"" + valued_flag_names(*form) + "\"");
    }
    for (const Flag& flag : form->flags) {
      if (flag.value.kind == Completes::nothing) continue;
      // A value with nothing to offer still ends the completion: it is not an operand.
      std::string body = offers_something(flag.value.kind) ? reply(flag.value) + "; return 0" : "return 0";
      values += arm(key + " " + std::string(flag.name), body);
    }
    if (offers_something(form->operand.kind)) operands += arm(key, reply(form->operand));
  }
  const std::array<std::pair<std::string_view, std::string>, 6> parts{{
      {"@TOP@", std::string(TOP_LEVEL_OPTIONS)},
      {"@VERBS@", verb_names(verbs)},
      {"@SUBS@", subs},
      {"@FLAGS@", flags},
      {"@VALUES@", values},
      {"@OPERANDS@", operands},
  }};
  return fill(script, parts);
}

}  // namespace corvel_dingtalk::completion
