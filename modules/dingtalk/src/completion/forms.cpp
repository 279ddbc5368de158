#include "completion/forms.hpp"

namespace corvel_dingtalk::completion {
namespace {

void append_word(std::string& words, std::string_view word) {
  if (!words.empty()) words += ' ';
  words += word;
}

}  // namespace

std::string verb_names(std::span<const VerbRow> verbs) {
  std::string names;
  for (const VerbRow& verb : verbs) append_word(names, verb.name);
  return names;
}

std::string sub_names(const VerbRow& verb) {
  std::string names;
  for (const Form& form : verb.forms) {
    if (!form.sub.empty()) append_word(names, form.sub);
  }
  return names;
}

std::vector<KeyedForm> keyed_forms(std::span<const VerbRow> verbs) {
  std::vector<KeyedForm> forms;
  for (const VerbRow& verb : verbs) {
    for (const Form& form : verb.forms) {
      std::string key(verb.name);
      if (!form.sub.empty()) append_word(key, form.sub);
      forms.push_back({std::move(key), &form});
    }
  }
  return forms;
}

std::string flag_names(const Form& form) {
  std::string names;
  for (const Flag& flag : form.flags) append_word(names, flag.name);
  return names;
}

std::string valued_flag_names(const Form& form) {
  std::string names;
  for (const Flag& flag : form.flags) {
    if (flag.value.kind != Completes::nothing) append_word(names, flag.name);
  }
  return names;
}

std::string_view ids_kind(Completes kind) {
  switch (kind) {
    case Completes::staff_ids:
      return "staff";
    case Completes::message_ids:
      return "messages";
    case Completes::sent_ids:
      return "sent";
    default:
      return "";
  }
}

}  // namespace corvel_dingtalk::completion
