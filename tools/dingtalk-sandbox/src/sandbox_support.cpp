#include "sandbox_support.hpp"

#include <algorithm>
#include <cctype>

namespace dingtalk_sandbox {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::optional<Json> parse(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

HttpAnswer json_answer(unsigned status, const Json& body) { return {status, "application/json", dump(body)}; }

HttpAnswer refuse(std::string requestid, const Refusal& refusal) {
  return json_answer(refusal.status, Json{{"requestid", std::move(requestid)}, {"code", refusal.code}, {"message", refusal.message}});
}

std::variant<Json, Refusal> json_body(const HttpRequest& request) {
  if (!starts_with_icase(request.header("content-type"), "application/json")) {
    return Refusal{415, "UnsupportedMediaType", "the request body must be sent as application/json"};
  }
  auto body = parse(request.body);
  if (!body || !body->is_object()) {
    return Refusal{400, "InvalidParameter.Body", "the request body is not a JSON object"};
  }
  return std::move(*body);
}

HttpAnswer api_not_found(const std::string& requestid) {
  return json_answer(404, Json{{"requestid", requestid},
                               {"code", "InvalidAction.NotFound"},
                               {"message", "Specified api is not found, please check your url and method."}});
}

Refusal wrong_robot() {
  return {400, "resource.not.found", "robot 不存在 (robotCode must be the client id of the app the access token was issued to)"};
}

std::optional<Refusal> need_robot(const Json& body, const std::string& client_id) {
  if (auto refusal = need_string(body, "robotCode")) return refusal;
  if (body.at("robotCode").get<std::string>() != client_id) return wrong_robot();
  return std::nullopt;
}

std::optional<Refusal> need_string(const Json& body, const char* key) {
  if (!body.contains(key)) return Refusal{400, std::string("Missing") + key, std::string(key) + " is mandatory for this action."};
  if (!body.at(key).is_string()) {
    return Refusal{400, std::string("InvalidParameter.") + key, std::string(key) + " must be a string"};
  }
  return std::nullopt;
}

}  // namespace dingtalk_sandbox
