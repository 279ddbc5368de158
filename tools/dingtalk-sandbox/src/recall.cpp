// Recalling the robot's messages, within 24 hours of the send as the sandbox's clock has it; the
// clock can be moved forward through the control interface so tests need not wait a day.
//
// The answer lists the keys recalled ("successResult") and, for each that was not, why
// ("failedResult", key to reason). The reasons' wording is the sandbox's own.

#include <algorithm>

#include "sandbox.hpp"
#include "sandbox_support.hpp"

namespace dingtalk_sandbox {
namespace {

constexpr std::int64_t RECALL_WINDOW = 24 * 60 * 60;  // seconds
constexpr std::size_t MESSAGE_RECORD_LIMIT = 10000;


}  // namespace

std::int64_t Sandbox::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         clock_offset_;
}

void Sandbox::record_message(Json fields) {
  Json entry{{"seq", next_seq_++}, {"time", now_text()}};
  for (const auto& [key, value] : fields.items()) entry[key] = value;
  messages_.push_back(std::move(entry));
  while (messages_.size() > MESSAGE_RECORD_LIMIT) messages_.pop_front();
}

void Sandbox::note_sent(const std::string& key, const std::string& kind, const Json& recipient, const App& app) {
  sent_[key] = SentMessage{app.client_id, kind, recipient, now_seconds(), false};
}

HttpAnswer Sandbox::recall(const HttpRequest& request, const std::string& path) {
  if (request.method != "POST") {
    return api_not_found(fresh(32));
  }
  const auto app = check_token(request);
  if (!app) return app.error();
  const bool group = path == GROUP_RECALL_PATH;
  std::optional<Json> body;
  try {
    body = Json::parse(request.body);
  } catch (const Json::exception&) {
  }
  if (!body || !body->is_object()) return refuse(fresh(32), {400, "InvalidParameter.Body", "the request body is not a JSON object"});
  std::vector<const char*> required{"robotCode"};
  if (group) required.push_back("openConversationId");
  for (const char* key : required) {
    if (!body->contains(key) || !body->at(key).is_string()) {
      return refuse(fresh(32), {400, std::string("Missing") + key, std::string(key) + " is mandatory for this action."});
    }
  }
  if (body->at("robotCode").get<std::string>() != (*app)->client_id) return refuse(fresh(32), wrong_robot());
  const Json* keys = body->contains("processQueryKeys") ? &body->at("processQueryKeys") : nullptr;
  if (!keys || !keys->is_array() || keys->empty() || keys->size() > 20 ||
      !std::all_of(keys->begin(), keys->end(), [](const Json& key) { return key.is_string(); })) {
    return refuse(fresh(32), {400, "invalidParameter.processQueryKeys",
                   "processQueryKeys must be an array of 1 to 20 strings"});
  }
  Json recalled = Json::array(), failed = Json::object();
  for (const auto& item : *keys) {
    const auto key = item.get<std::string>();
    auto sent = sent_.find(key);
    const bool ours = sent != sent_.end() && sent->second.client_id == (*app)->client_id &&
                      sent->second.kind == (group ? "group" : "user") &&
                      (!group || sent->second.recipient == body->at("openConversationId"));
    if (!ours) {
      failed[key] = "消息不存在 (no message of this robot with that key in this chat)";
    } else if (sent->second.recalled) {
      failed[key] = "消息已撤回 (already recalled)";
    } else if (now_seconds() - sent->second.at > RECALL_WINDOW) {
      failed[key] = "消息已超过24小时，无法撤回 (sent more than 24 hours ago)";
    } else {
      sent->second.recalled = true;
      recalled.push_back(key);
    }
  }
  Json record{{"kind", group ? "group-recall" : "user-recall"}, {"robotCode", body->at("robotCode")}};
  if (group) record["openConversationId"] = body->at("openConversationId");
  record["processQueryKeys"] = *keys;
  record["successResult"] = recalled;
  record["failedResult"] = failed;
  record_message(std::move(record));
  return {200, "application/json",
          Json{{"successResult", recalled}, {"failedResult", failed}}.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

HttpAnswer Sandbox::control_clock(const std::string& method, const Json& body) {
  if (method == "POST") {
    if (!body.contains("advanceSeconds") || !body.at("advanceSeconds").is_number_integer()) {
      return refuse("", {400, "sandbox.badRequest", "\"advanceSeconds\" (a whole number, may be negative) is required"});
    }
    clock_offset_ += body.at("advanceSeconds").get<std::int64_t>();
  } else if (method != "GET") {
    return refuse("", {404, "sandbox.badRequest", "the clock answers GET and POST"});
  }
  return {200, "application/json", Json{{"now", now_seconds()}, {"offsetSeconds", clock_offset_}}.dump()};
}

}  // namespace dingtalk_sandbox
