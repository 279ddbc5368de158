/*
 * Routes API requests by path and answers the token call, the two robot sends and the gateway
 * registration. Token and gateway requests prove themselves with credentials in the body, while
 * the sends and the file download go through authorized_call, which turns the token header into an
 * app and the body into JSON. A client therefore needs a token before it can send. Both sends run
 * the same message checks and then append to the shared messages_, numbered from next_seq_;
 * gateway stores what it grants in tickets_. Most failures travel as a Refusal, which refuse turns
 * into an answer under a fresh id.
 */
#include <algorithm>
#include <variant>

#include "sandbox.hpp"
#include "sandbox_support.hpp"

// DingTalk's side: the token, the two robot sends and the gateway registration.

namespace dingtalk_sandbox {
namespace {

using namespace std::chrono_literals;

// A key listed here is accepted by both sends, but a new one gets no check of its msgParam beyond
// being an object until it has a branch in check_robot_message or check_message_shape. sampleLink
// and sampleActionCard are in that position now.
const std::set<std::string> MSG_KEYS{"sampleText", "sampleMarkdown", "sampleLink", "sampleImageMsg",
                                     "sampleActionCard", "sampleFile"};

// A request that carries an app's credentials under `id_key` and `secret_key`: its body and the
// app, or the refusal: `wrong` when both are strings but no app's (an unknown client id, or a
// known one with another app's secret or a wrong one).
struct Credentials {
  Json body;
  // Points at the app found by app_with and does not own it; credentials_body never hands out a
  // null one.
  const App* app;
};

// The caller passes `wrong` because the same failure is answered differently: token gives 400 and
// gateway gives 401. A malformed body or a missing key is reported before the credentials are
// compared.
std::variant<Credentials, Refusal> credentials_body(const HttpRequest& request, const Sandbox& sandbox,
                                                    const char* id_key, const char* secret_key, Refusal wrong) {
  auto parsed = json_body(request);
  if (auto* refusal = std::get_if<Refusal>(&parsed)) return *refusal;
  Json& body = std::get<Json>(parsed);
  for (const char* key : {id_key, secret_key}) {
    if (auto refusal = need_string(body, key)) return *refusal;
  }
  const App* app = sandbox.app_with(body.at(id_key).get<std::string>(), body.at(secret_key).get<std::string>());
  if (!app) return wrong;
  // The body can be moved here because app_with was given copies of the two strings and has
  // already returned.
  return Credentials{std::move(body), app};
}

}  // namespace

// The first branches hand the request over whatever its method, so those handlers have to check it
// themselves, as upload does. Only the paths compared after them are held to POST here.
HttpAnswer Sandbox::api(const HttpRequest& request, const std::string& path) {
  if (path == SESSION_SEND_PATH) return session_send(request);
  if (path.starts_with(OAPI_PREFIX)) return upload(request, path);
  if (path == USER_RECALL_PATH || path == GROUP_RECALL_PATH) return recall(request, path);
  if (path == EMOTION_REPLY_PATH || path == EMOTION_RECALL_PATH) return emotion(request, path);
  if (path.starts_with(CARD_PREFIX)) return card(request, path);
  if (request.method == "GET" && path.starts_with(FILES_PREFIX)) return serve_file(path);
  const bool known = path == TOKEN_PATH || path == USER_SEND_PATH || path == GROUP_SEND_PATH || path == GATEWAY_PATH ||
                     path == FILE_DOWNLOAD_PATH;
  // An unknown path and a known one with the wrong method get the same answer, before any token or
  // body is looked at.
  if (!known || request.method != "POST") {
    return api_not_found(fresh(32));
  }
  if (path == TOKEN_PATH) return token(request);
  if (path == GATEWAY_PATH) return gateway(request);
  // Three paths reach this point: the file download and the two sends. That is why the last line
  // can take anything other than the user send to be the group send.
  const auto call = authorized_call(request);
  if (!call) return call.error();
  if (path == FILE_DOWNLOAD_PATH) return file_download(call->body, *call->app);
  return path == USER_SEND_PATH ? user_send(call->body, *call->app) : group_send(call->body, *call->app);
}

// On success the pointer is never null, so callers may dereference it without a further test.
std::expected<const App*, HttpAnswer> Sandbox::check_token(const HttpRequest& request) {
  if (const App* app = token_app(request.header(TOKEN_HEADER))) return app;
  return std::unexpected(refuse(fresh(32), {400, "InvalidAuthentication", "不合法的access_token"}));
}

// The token is checked before the body, so a request with a bad token and broken JSON is refused
// for the token. check_token's error is already a full answer and passes through as it is, while
// the one from json_body still has to go through refuse.
std::expected<Sandbox::AuthorizedCall, HttpAnswer> Sandbox::authorized_call(const HttpRequest& request) {
  const auto app = check_token(request);
  if (!app) return std::unexpected(app.error());
  auto parsed = json_body(request);
  if (auto* refusal = std::get_if<Refusal>(&parsed)) return std::unexpected(refuse(fresh(32), *refusal));
  return AuthorizedCall{*app, std::move(std::get<Json>(parsed))};
}

// The token is issued for the app whose credentials matched, and expireIn is reported as 7200
// whichever app asks.
HttpAnswer Sandbox::token(const HttpRequest& request) {
  const auto parsed = credentials_body(request, *this, "appKey", "appSecret", {400, "invalidClientIdOrSecret", "无效的clientId或者clientSecret"});
  if (const auto* refusal = std::get_if<Refusal>(&parsed)) return refuse(fresh(32), *refusal);
  return json_answer(200, Json{{"expireIn", 7200}, {"accessToken", issue_token(*std::get<Credentials>(parsed).app)}});
}

namespace {

// The checks both robot sends make of "robotCode", "msgKey" and "msgParam". Gives the refusal, or
// the text content of a sampleText message ("" for other keys) in `content`.
std::optional<Refusal> check_robot_message(const Json& body, const std::string& client_id, std::string& content) {
  // robotCode is held against the client id of the app that owns the token, before the message
  // itself is looked at.
  if (auto refusal = need_robot(body, client_id)) return refusal;
  for (const char* key : {"msgKey", "msgParam"}) {
    if (auto refusal = need_string(body, key)) return refusal;
  }
  const auto msg_key = body.at("msgKey").get<std::string>();
  if (!MSG_KEYS.contains(msg_key)) {
    return Refusal{400, "invalidParameter.msgKey", "msgKey " + msg_key + " is not a known message template"};
  }
  // msgParam is JSON text inside a JSON string: "{\"content\":\"hi\"}" is right, while a nested
  // object was already refused above as not a string. Passing here is what lets
  // check_message_shape parse the same text again without handling a failure.
  auto param = parse(body.at("msgParam").get<std::string>());
  if (!param || !param->is_object()) {
    return Refusal{400, "invalidParameter.msgParam", "msgParam must be the JSON text of an object"};
  }
  if (msg_key == "sampleText") {
    if (!param->contains("content") || !param->at("content").is_string()) {
      return Refusal{400, "invalidParameter.msgParam", "msgParam of sampleText needs a string \"content\""};
    }
    // Only sampleText writes to content; for other keys the caller's string stays as it was, which
    // is empty in both sends.
    content = param->at("content").get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

HttpAnswer Sandbox::user_send(const Json& body, const App& app) {
  std::string content;
  if (auto refusal = check_robot_message(body, app.client_id, content)) return refuse(fresh(32), *refusal);
  // This has to follow check_robot_message, which proves that msgKey and msgParam are there and
  // can be parsed. Its refusal is a finished answer, so it is returned without refuse.
  if (auto refusal = check_message_shape(body, app)) return *refusal;
  if (!body.contains("userIds")) return refuse(fresh(32), {400, "MissinguserIds", "userIds is mandatory for this action."});
  const Json& ids = body.at("userIds");
  // An absent userIds has its own code above; an empty array, 21 ids or a single non-string id
  // refuses the whole send here, and nobody is delivered to.
  if (!ids.is_array() || ids.empty() || ids.size() > 20 ||
      !std::all_of(ids.begin(), ids.end(), [](const Json& id) { return id.is_string(); })) {
    return refuse(fresh(32), {400, "invalidParameter.userIds", "userIds must be an array of 1 to 20 staff ids"});
  }
  Json invalid = Json::array(), flow = Json::array(), delivered = Json::array();
  // Each entry lands in exactly one list, and a repeated id is listed again each time. Membership
  // is tested first, so an id that is both unknown to the app and flow controlled is reported as
  // invalid. With "a" known and "x" not, ["a","x"] gives delivered ["a"] and invalid ["x"].
  for (const auto& id : ids) {
    const auto staff = id.get<std::string>();
    if (!staff_of(app).contains(staff)) {
      invalid.push_back(staff);
    } else if (flow_controlled_.contains(staff)) {
      flow.push_back(staff);
    } else {
      delivered.push_back(staff);
    }
  }
  // One key covers the whole send. The answer is 200 with a key, and the message is recorded, even
  // when no id could be delivered to.
  const std::string key = fresh(32);
  note_sent(key, "user", ids, app);
  push_capped(messages_, Json{{"seq", next_seq_++},
                              {"time", now_text()},
                              {"kind", "user"},
                              {"robotCode", body.at("robotCode")},
                              {"userIds", ids},
                              {"msgKey", body.at("msgKey")},
                              {"msgParam", body.at("msgParam")},
                              {"content", content},
                              {"processQueryKey", key},
                              {"delivered", delivered},
                              {"invalidStaffIdList", invalid},
                              {"flowControlledStaffIdList", flow}});
  // The delivered list is kept in the record only; a caller finds it by taking the two returned
  // lists away from the ids it sent.
  return json_answer(200, Json{{"flowControlledStaffIdList", flow}, {"invalidStaffIdList", invalid}, {"processQueryKey", key}});
}

HttpAnswer Sandbox::group_send(const Json& body, const App& app) {
  std::string content;
  if (auto refusal = check_robot_message(body, app.client_id, content)) return refuse(fresh(32), *refusal);
  if (auto refusal = check_message_shape(body, app)) return *refusal;
  if (auto refusal = need_string(body, "openConversationId")) return refuse(fresh(32), *refusal);
  const auto group = body.at("openConversationId").get<std::string>();
  // Here one unknown id refuses the whole send, unlike a user send, and nothing is recorded. The
  // set is not split by app, so a known group is open to each app.
  if (!known_groups_.contains(group)) {
    return refuse(fresh(32), {400, "resource.not.found", "群不存在或机器人不在群中 (unknown openConversationId, or the robot is not in that group)"});
  }
  const std::string key = fresh(32);
  note_sent(key, "group", group, app);
  // Takes its number from the same counter as user sends, so the two kinds share one sequence in
  // messages_.
  push_capped(messages_, Json{{"seq", next_seq_++},
                              {"time", now_text()},
                              {"kind", "group"},
                              {"robotCode", body.at("robotCode")},
                              {"openConversationId", group},
                              {"msgKey", body.at("msgKey")},
                              {"msgParam", body.at("msgParam")},
                              {"content", content},
                              {"processQueryKey", key}});
  return json_answer(200, Json{{"processQueryKey", key}});
}

// Needs no access token, since the client id and secret in the body identify the app. Success
// gives a ticket id and the address of the stream endpoint to use it with.
HttpAnswer Sandbox::gateway(const HttpRequest& request) {
  const auto parsed = credentials_body(request, *this, "clientId", "clientSecret", {401, "authFailed", "鉴权失败"});
  if (const auto* refusal = std::get_if<Refusal>(&parsed)) return refuse(fresh(32), *refusal);
  const Json& body = std::get<Credentials>(parsed).body;
  // Both fields are optional; their type is checked when they are present, and their values are
  // not used afterwards.
  for (const char* key : {"ua", "localIp"}) {
    if (body.contains(key) && !body.at(key).is_string()) {
      return refuse(fresh(32), {400, std::string("InvalidParameter.") + key, std::string(key) + " must be a string"});
    }
  }
  // The ticket keeps the client id along with the subscriptions. credentials_body has already
  // shown clientId to be a string, so get cannot throw here.
  Ticket ticket{{}, body.at("clientId").get<std::string>()};
  const Json* subs = body.contains("subscriptions") ? &body.at("subscriptions") : nullptr;
  // A missing key leaves subs null, and the first test stops before it is dereferenced.
  bool good = subs && subs->is_array() && !subs->empty();
  if (good) {
    for (const auto& sub : *subs) {
      if (!sub.is_object() || !sub.contains("type") || !sub.at("type").is_string() || !sub.contains("topic") ||
          !sub.at("topic").is_string()) {
        // One bad entry refuses the whole registration. The pairs gathered so far are in the local
        // ticket, which is dropped without reaching tickets_.
        good = false;
        break;
      }
      ticket.subscriptions.emplace_back(sub.at("type").get<std::string>(), sub.at("topic").get<std::string>());
    }
  }
  if (!good) {
    return refuse(fresh(32), {400, "InvalidParameter.subscriptions",
                              "subscriptions must be a non-empty array of objects with string \"type\" and \"topic\""});
  }
  const std::string id = fresh(40);
  tickets_[id] = std::move(ticket);
  const std::string scheme = tls_ ? "wss" : "ws";
  return json_answer(200, Json{{"endpoint", scheme + "://" + host_ + ":" + std::to_string(port_) + std::string(STREAM_PATH)},
                               {"ticket", id}});
}

}  // namespace dingtalk_sandbox
