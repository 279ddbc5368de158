// A person's tap on a card's button, pushed as DingTalk pushes it: a CALLBACK frame on the card
// callback topic to one of the subscribed connections, awaiting its answer like a robot message.
// Only what a person could tap is accepted: a button the card's template shows, on a card
// delivered with callbackType "STREAM" (the only cards whose taps come over Stream Mode), by
// someone who sees the card.

#include "sandbox.hpp"
#include "sandbox_support.hpp"

namespace dingtalk_sandbox {
namespace {

constexpr std::string_view QUESTION_TEMPLATE = "sandbox.question.schema";
constexpr std::string_view AI_CARD_TEMPLATE = "sandbox.ai-card.schema";

struct Button {
  std::string action_id;
  Json params;
};

// The button labelled `label` on `card`, or why there is none. The question template shows one
// button per entry of its "choices" variable (the JSON text of an array of strings), each sending
// back the action "choice" with the parameter "index" (from 1); the AI card shows a "stop" button
// until it is finalised.
std::variant<Button, std::string> button_of(const Json& card, bool finalized, const std::string& label) {
  const std::string template_id = card.at("template").get<std::string>();
  if (template_id == AI_CARD_TEMPLATE) {
    if (label != "stop") return std::string("the AI card's only button is \"stop\"");
    if (finalized) return std::string("a finished AI card shows no stop button");
    return Button{"stop", Json::object()};
  }
  if (template_id != QUESTION_TEMPLATE) return "the template " + template_id + " has no buttons";
  const Json& variables = card.at("variables");
  const auto choices = variables.contains("choices") && variables.at("choices").is_string()
                           ? parse(variables.at("choices").get<std::string>())
                           : std::nullopt;
  if (!choices || !choices->is_array()) return std::string("the card's \"choices\" variable is not a JSON array");
  for (std::size_t i = 0; i < choices->size(); ++i) {
    if ((*choices)[i] == label) return Button{"choice", Json{{"index", std::to_string(i + 1)}}};
  }
  return "the card has no button \"" + label + "\"";
}

}  // namespace

HttpAnswer Sandbox::control_card_tap(const Json& body) {
  const auto bad = [](const std::string& message) {
    return json_answer(400, Json{{"code", "sandbox.badRequest"}, {"message", message}});
  };
  for (const char* key : {"outTrackId", "userId", "button"}) {
    if (!body.contains(key) || !body.at(key).is_string()) return bad(std::string("\"") + key + "\" (string) is required");
  }
  const auto id = body.at("outTrackId").get<std::string>();
  const auto user = body.at("userId").get<std::string>();
  const auto it = cards_.find(id);
  if (it == cards_.end()) return json_answer(404, Json{{"code", "sandbox.badRequest"}, {"message", "no card " + id}});
  const Card& card = it->second;
  if (!card.streams) return bad("DingTalk sends no Stream Mode callback for a card delivered without callbackType STREAM");
  const App& app = *app_of(card.client_id);
  if (!staff_of(app).contains(user)) return bad("dingtalk does not know the staff id " + user);
  if (card.record.at("space") == "IM_ROBOT" && card.record.at("to") != user) {
    return bad("only " + card.record.at("to").get<std::string>() + " sees this one-to-one card");
  }
  auto button = button_of(card.record, card.finalized, body.at("button").get<std::string>());
  if (const auto* missing = std::get_if<std::string>(&button)) return bad(*missing);
  const Button& tapped = std::get<Button>(button);

  const Json content{{"cardPrivateData", Json{{"actionIds", Json::array({tapped.action_id})}, {"params", tapped.params}}}};
  const Json data{{"corpId", app.corp_id},
                  {"extension", "{}"},
                  {"outTrackId", id},
                  {"type", "actionCallback"},
                  {"userId", user},
                  {"userIdType", 1},
                  {"content", dump(content)}};
  const std::string message_id = fresh_frame_id();
  const std::string text = callback_frame(message_id, CARD_CALLBACK_TOPIC, dump(data), app);
  const auto delivered = deliver(body, text, std::string(CARD_CALLBACK_TOPIC), &app);
  for (auto connection : delivered) await_answer(connection, message_id, text, CARD_CALLBACK_TOPIC);
  record_push("card-tap", message_id, text, delivered,
              Json{{"outTrackId", id}, {"userId", user}, {"actionId", tapped.action_id}, {"params", tapped.params}}, &app);
  return json_answer(200, Json{{"messageId", message_id}, {"delivered", delivered}});
}

}  // namespace dingtalk_sandbox
