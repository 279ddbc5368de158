// The apps the sandbox serves: the default one (--client-id, --client-secret, the home
// organisation) and those of --app. Each is its own robot, as on DingTalk: its robotCode is its
// client id, its access tokens are good for its own robot only, its Stream connections get only
// its pushes, and each group holds every app's robot.

#include <algorithm>

#include "sandbox.hpp"
#include "sandbox_support.hpp"

namespace dingtalk_sandbox {

std::expected<App, std::string> parse_app(std::string_view text) {
  const auto first = text.find(':');
  const auto last = text.rfind(':');
  if (first == std::string_view::npos || first == last) {
    return std::unexpected("--app needs CLIENT_ID:CLIENT_SECRET:CORP_ID");
  }
  App app{std::string(text.substr(0, first)), std::string(text.substr(first + 1, last - first - 1)),
          std::string(text.substr(last + 1))};
  if (app.client_id.empty() || app.client_secret.empty() || app.corp_id.empty()) {
    return std::unexpected("--app needs CLIENT_ID:CLIENT_SECRET:CORP_ID, none of them empty");
  }
  return app;
}

const App* Sandbox::app_of(std::string_view client_id) const {
  const auto it = std::find_if(apps_.begin(), apps_.end(), [&](const App& app) { return app.client_id == client_id; });
  return it == apps_.end() ? nullptr : &*it;
}

const App* Sandbox::app_with(const std::string& client_id, const std::string& secret) const {
  const App* app = app_of(client_id);
  return app && app->client_secret == secret ? app : nullptr;
}

const App* Sandbox::token_app(const std::string& token) const {
  const auto it = token.empty() ? tokens_.end() : tokens_.find(token);
  if (it == tokens_.end() || it->second.expires <= std::chrono::steady_clock::now()) return nullptr;
  return app_of(it->second.client_id);
}

std::string Sandbox::issue_token(const App& app) {
  using namespace std::chrono_literals;
  std::string token = fresh(32);
  tokens_[token] = IssuedToken{std::chrono::steady_clock::now() + 7200s, app.client_id};
  return token;
}

// The default app's robot keeps the id it always had, so a fleet of one robot sees what it saw.
std::string Sandbox::robot_user_id(const App& app) const {
  return "$:LWCP_v1:$sandboxrobot" + (&app == &default_app() ? std::string() : "-" + app.client_id);
}

std::string Sandbox::robot_name(const App& app) const {
  return &app == &default_app() ? std::string("Sandbox Robot") : "Sandbox Robot " + app.client_id;
}

const std::set<std::string>& Sandbox::staff_of(const App& app) const {
  static const std::set<std::string> nobody;
  if (app.corp_id == HOME_CORP_ID) return known_staff_;
  if (app.corp_id == EXTERNAL_CORP_ID) return external_staff_;
  return nobody;
}

std::expected<const App*, HttpAnswer> Sandbox::receiving_app(const Json& body) const {
  if (!body.contains("robot")) return &default_app();
  const Json& robot = body.at("robot");
  const App* app = robot.is_string() ? app_of(robot.get<std::string>()) : nullptr;
  if (!app) {
    return std::unexpected(json_answer(400, Json{{"code", "sandbox.badRequest"},
                                                 {"message", "\"robot\" must be the client id of one of the sandbox's apps"}}));
  }
  return app;
}

Json Sandbox::apps_json() const {
  Json out = Json::array();
  for (const App& app : apps_) {
    out.push_back(Json{{"clientId", app.client_id},
                       {"corpId", app.corp_id},
                       {"robotName", robot_name(app)},
                       {"chatbotUserId", robot_user_id(app)},
                       {"default", &app == &default_app()}});
  }
  return out;
}

}  // namespace dingtalk_sandbox
