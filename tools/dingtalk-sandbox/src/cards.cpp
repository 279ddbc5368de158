// AI cards: createAndDeliver, the update of a card's variables, and streaming into a variable.
// Refused as DingTalk refuses them: an unknown template, a reused outTrackId, an open space id of
// the wrong form or for someone the robot cannot reach, an unknown outTrackId, a reused guid,
// streaming into a card delivered without callbackType "STREAM", and streaming after the
// finalising call. The codes and messages of those refusals are the sandbox's own (README.md).
// Throttling and slowness are scripted like any other answer (/_sandbox/script).

#include <algorithm>
#include <variant>

#include "sandbox.hpp"
#include "sandbox_support.hpp"

namespace dingtalk_sandbox {
namespace {

constexpr std::string_view DELIVER = "/v1.0/card/instances/createAndDeliver";
constexpr std::string_view INSTANCES = "/v1.0/card/instances";
constexpr std::string_view STREAMING = "/v1.0/card/streaming";
constexpr std::string_view ROBOT_SPACE = "dtv1.card//IM_ROBOT.";
constexpr std::string_view GROUP_SPACE = "dtv1.card//IM_GROUP.";

std::int64_t micros_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// cardData.cardParamMap, an object of strings.
std::optional<Refusal> check_param_map(const Json& body) {
  const Json* data = body.contains("cardData") ? &body.at("cardData") : nullptr;
  if (!data || !data->is_object() || !data->contains("cardParamMap") || !data->at("cardParamMap").is_object()) {
    return Refusal{400, "param.cardDataInvalid", "cardData.cardParamMap must be an object"};
  }
  for (const auto& [key, value] : data->at("cardParamMap").items()) {
    if (!value.is_string()) return Refusal{400, "param.cardDataInvalid", "cardParamMap value of " + key + " must be a string"};
  }
  return std::nullopt;
}

std::optional<Refusal> need_boolean(const Json& body, const char* key, bool required) {
  if (!body.contains(key)) {
    if (!required) return std::nullopt;
    return Refusal{400, std::string("Missing") + key, std::string(key) + " is mandatory for this action."};
  }
  if (!body.at(key).is_boolean()) return Refusal{400, std::string("InvalidParameter.") + key, std::string(key) + " must be a boolean"};
  return std::nullopt;
}

HttpAnswer card_ok(const Json& result) { return json_answer(200, Json{{"success", true}, {"result", result}}); }

}  // namespace

HttpAnswer Sandbox::card(const HttpRequest& request, const std::string& path) {
  const bool deliver = path == DELIVER && request.method == "POST";
  const bool update = path == INSTANCES && request.method == "PUT";
  const bool stream = path == STREAMING && request.method == "PUT";
  if (!deliver && !update && !stream) {
    return api_not_found(fresh(32));
  }
  const auto call = authorized_call(request);
  if (!call) return call.error();
  const App* app = call->app;
  const Json& body = call->body;
  if (auto refusal = need_string(body, "outTrackId")) return refuse(fresh(32), *refusal);
  if (deliver) return card_deliver(body, *app);
  // Another app's card is no card of this one.
  const auto it = cards_.find(body.at("outTrackId").get<std::string>());
  if (it == cards_.end() || it->second.client_id != app->client_id) {
    return refuse(fresh(32), {400, "param.cardNotExist", "no card with this outTrackId"});
  }
  return update ? card_update(body) : card_stream(body);
}

HttpAnswer Sandbox::card_deliver(const Json& body, const App& app) {
  for (const char* key : {"cardTemplateId", "openSpaceId"}) {
    if (auto refusal = need_string(body, key)) return refuse(fresh(32), *refusal);
  }
  if (auto refusal = check_param_map(body)) return refuse(fresh(32), *refusal);
  const auto id = body.at("outTrackId").get<std::string>();
  const auto template_id = body.at("cardTemplateId").get<std::string>();
  if (!card_templates_.contains(template_id)) {
    return refuse(fresh(32), {400, "param.cardTemplateNotExist", "no card template " + template_id});
  }
  if (cards_.contains(id)) return refuse(fresh(32), {400, "param.outTrackIdDuplicate", "outTrackId is already in use"});
  if (body.contains("callbackType") && !body.at("callbackType").is_string()) {
    return refuse(fresh(32), {400, "InvalidParameter.callbackType", "callbackType must be a string"});
  }
  if (body.contains("userIdType") && body.at("userIdType") != 1) {
    return refuse(fresh(32), {400, "param.userIdTypeInvalid", "the sandbox knows only userIdType 1 (staff ids)"});
  }
  const auto space = body.at("openSpaceId").get<std::string>();
  const bool group = space.starts_with(GROUP_SPACE);
  if (!group && !space.starts_with(ROBOT_SPACE)) {
    return refuse(fresh(32), {400, "param.openSpaceIdInvalid",
                              "openSpaceId must be dtv1.card//IM_ROBOT.{staffId} or dtv1.card//IM_GROUP.{openConversationId}"});
  }
  const std::string to = space.substr(group ? GROUP_SPACE.size() : ROBOT_SPACE.size());
  const char* space_model = group ? "imGroupOpenSpaceModel" : "imRobotOpenSpaceModel";
  const char* deliver_model = group ? "imGroupOpenDeliverModel" : "imRobotOpenDeliverModel";
  const Json* model = body.contains(deliver_model) ? &body.at(deliver_model) : nullptr;
  if (!body.contains(space_model) || !body.at(space_model).is_object() || !model || !model->is_object()) {
    return refuse(fresh(32), {400, "param.spaceModelMissing",
                              std::string(space_model) + " and " + deliver_model + " are mandatory for this openSpaceId"});
  }
  if (!model->contains("robotCode") || model->at("robotCode") != app.client_id) return refuse(fresh(32), wrong_robot());
  if (!group && (!model->contains("spaceType") || model->at("spaceType") != "IM_ROBOT")) {
    return refuse(fresh(32), {400, "param.spaceTypeInvalid", "imRobotOpenDeliverModel.spaceType must be IM_ROBOT"});
  }
  if (group ? !known_groups_.contains(to) : !staff_of(app).contains(to)) {
    return refuse(fresh(32), {400, "resource.not.found",
                              group ? "群不存在或机器人不在群中 (unknown openConversationId)" : "dingtalk does not know this staff id"});
  }
  const Json& space_json = body.at(space_model);
  const Json preview = space_json.contains("lastMessageI18n") ? space_json.at("lastMessageI18n") : Json();
  Card card;
  card.client_id = app.client_id;
  card.streams = body.value("callbackType", std::string()) == "STREAM";
  card.record = Json{{"outTrackId", id},
                     {"template", template_id},
                     {"space", group ? "IM_GROUP" : "IM_ROBOT"},
                     {"to", to},
                     {"callbackType", body.value("callbackType", Json())},
                     {"preview", preview},
                     {"variables", body.at("cardData").at("cardParamMap")},
                     {"variableHistory", Json::array({body.at("cardData").at("cardParamMap")})},
                     {"content", Json::object()},
                     {"finalized", false},
                     {"error", false},
                     {"streamCalls", 0},
                     {"streamCallMicros", Json::array()},
                     {"deliveredAtMicros", micros_now()},
                     {"finalizedAtMicros", nullptr}};
  cards_[id] = std::move(card);
  card_order_.push_back(id);
  return card_ok(Json{{"outTrackId", id},
                      {"deliverResults", Json::array({Json{{"spaceType", group ? "IM_GROUP" : "IM_ROBOT"},
                                                           {"spaceId", to},
                                                           {"success", true},
                                                           {"carrierId", fresh(24)}}})}});
}

HttpAnswer Sandbox::card_update(const Json& body) {
  if (auto refusal = check_param_map(body)) return refuse(fresh(32), *refusal);
  Json& record = cards_.at(body.at("outTrackId").get<std::string>()).record;
  const Json& params = body.at("cardData").at("cardParamMap");
  const Json options = body.value("cardUpdateOptions", Json::object());
  if (options.is_object() && options.value("updateCardDataByKey", false)) {
    for (const auto& [key, value] : params.items()) record["variables"][key] = value;
  } else {
    record["variables"] = params;
  }
  record["variableHistory"].push_back(params);
  return card_ok(true);
}

HttpAnswer Sandbox::card_stream(const Json& body) {
  for (const char* key : {"guid", "key", "content"}) {
    if (auto refusal = need_string(body, key)) return refuse(fresh(32), *refusal);
  }
  for (const char* key : {"isFull", "isFinalize"}) {
    if (auto refusal = need_boolean(body, key, true)) return refuse(fresh(32), *refusal);
  }
  if (auto refusal = need_boolean(body, "isError", false)) return refuse(fresh(32), *refusal);
  Card& card = cards_.at(body.at("outTrackId").get<std::string>());
  if (!card.streams) {
    return refuse(fresh(32), {400, "param.callbackTypeInvalid", "the card was not delivered with callbackType STREAM"});
  }
  const auto guid = body.at("guid").get<std::string>();
  if (guid.empty() || card_guids_.contains(guid)) {
    return refuse(fresh(32), {400, "param.guidDuplicate", "guid must be new for every streaming call"});
  }
  if (card.finalized) return refuse(fresh(32), {400, "card.streamingFinished", "the card's streaming has been finalized"});
  card_guids_.insert(guid);
  Json& record = card.record;
  const auto key = body.at("key").get<std::string>();
  const auto content = body.at("content").get<std::string>();
  Json& text = record["content"][key];
  text = body.at("isFull").get<bool>() || !text.is_string() ? content : text.get<std::string>() + content;
  record["streamCalls"] = record["streamCalls"].get<int>() + 1;
  record["streamCallMicros"].push_back(micros_now());
  if (body.value("isError", false)) record["error"] = true;
  if (body.at("isFinalize").get<bool>()) {
    card.finalized = true;
    record["finalized"] = true;
    record["finalizedAtMicros"] = micros_now();
  }
  return card_ok(true);
}

HttpAnswer Sandbox::control_cards(const std::string& method, const std::string& op, const Json& body) {
  if (op == "cards" && method == "GET") {
    Json out = Json::array();
    for (const auto& id : card_order_) out.push_back(cards_.at(id).record);
    return json_answer(200, Json{{"cards", std::move(out)}});
  }
  if (op == "cards/templates" && (method == "GET" || method == "POST")) {
    if (method == "POST") {
      const Json known = body.value("known", Json());
      if (!known.is_array() || !std::all_of(known.begin(), known.end(), [](const Json& id) { return id.is_string(); })) {
        return json_answer(400, Json{{"code", "sandbox.badRequest"}, {"message", "\"known\" must be an array of strings"}});
      }
      card_templates_.clear();
      for (const auto& id : known) card_templates_.insert(id.get<std::string>());
    }
    Json out = Json::array();
    for (const auto& id : card_templates_) out.push_back(id);
    return json_answer(200, Json{{"known", std::move(out)}});
  }
  return json_answer(404, Json{{"code", "sandbox.badRequest"}, {"message", "no control operation " + method + " /_sandbox/" + op + " (see README.md)"}});
}

}  // namespace dingtalk_sandbox
