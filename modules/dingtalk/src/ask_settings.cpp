#include "ask_settings.hpp"
#include "args.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace corvel_dingtalk {
namespace {

void read_setting(const char* name, std::string& out) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') out = value;
}

}  // namespace

AskSettings AskSettings::from_environment() {
  AskSettings settings;
  if (const char* id = std::getenv("CORVEL_DINGTALK_ASK_TEMPLATE"); id != nullptr && *id != '\0') settings.template_id = id;
  read_setting("CORVEL_DINGTALK_ASK_QUESTION_KEY", settings.question_key);
  read_setting("CORVEL_DINGTALK_ASK_CHOICES_KEY", settings.choices_key);
  read_setting("CORVEL_DINGTALK_ASK_DECISION_KEY", settings.decision_key);
  read_setting("CORVEL_DINGTALK_ASK_ACTION_ID", settings.action_id);
  read_setting("CORVEL_DINGTALK_ASK_CHOICE_PARAM", settings.choice_param);
  return settings;
}

std::optional<std::int64_t> AskSettings::choice_of(const std::vector<std::string>& action_ids,
                                                   const std::map<std::string, std::string>& params) const {
  if (std::ranges::find(action_ids, action_id) == action_ids.end()) return std::nullopt;
  const auto param = params.find(choice_param);
  if (param == params.end()) return std::nullopt;
  // A choice's index off the wire: a plain decimal, never negative.
  const auto index = whole_number(param->second, 0, INT64_MAX);
  if (!index) return std::nullopt;
  return static_cast<std::int64_t>(*index);
}

}  // namespace corvel_dingtalk
