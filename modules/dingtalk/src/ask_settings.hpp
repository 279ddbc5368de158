#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// The card template `ask` delivers its questions in, and the names of its parts. DingTalk
// documents none of them for a template of one's own, so each is a setting:
//   CORVEL_DINGTALK_ASK_TEMPLATE       the template's id; unset: questions go as markdown
//   CORVEL_DINGTALK_ASK_QUESTION_KEY   the variable holding the question ("question")
//   CORVEL_DINGTALK_ASK_CHOICES_KEY    the variable holding the choices, a JSON array ("choices")
//   CORVEL_DINGTALK_ASK_DECISION_KEY   the variable that shows the decision ("decision")
//   CORVEL_DINGTALK_ASK_ACTION_ID      the action id of the choice buttons ("choice")
//   CORVEL_DINGTALK_ASK_CHOICE_PARAM   the button parameter naming the choice, from 1 ("index")
// The listener reads the same settings to tell which choice a tap names and what to show.
namespace corvel_dingtalk {

struct AskSettings {
  std::optional<std::string> template_id;
  std::string question_key = "question";
  std::string choices_key = "choices";
  std::string decision_key = "decision";
  std::string action_id = "choice";
  std::string choice_param = "index";

  static AskSettings from_environment();

  // The choice a tap's actions and parameters name (from 1), when they name one.
  std::optional<std::int64_t> choice_of(const std::vector<std::string>& action_ids,
                                        const std::map<std::string, std::string>& params) const;
};

}  // namespace corvel_dingtalk
