#include "sandbox.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <variant>

namespace dingtalk_sandbox {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t RECORD_LIMIT = 10000;  // per list; the oldest entries go first
constexpr auto TOKEN_LIFETIME = 7200s;
const std::set<std::string> MSG_KEYS{"sampleText", "sampleMarkdown", "sampleLink", "sampleImageMsg",
                                     "sampleActionCard", "sampleFile"};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

template <class T>
void push_capped(std::deque<T>& list, T value) {
  list.push_back(std::move(value));
  while (list.size() > RECORD_LIMIT) list.pop_front();
}

// Parses a JSON document; nothing when it is not JSON.
std::optional<Json> parse(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json list_json(const std::set<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

Json deque_json(const std::deque<Json>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

HttpAnswer json_answer(unsigned status, const Json& body) { return {status, "application/json", dump(body)}; }

// A refusal of the control interface itself (not a DingTalk answer).
HttpAnswer control_error(unsigned status, const std::string& message) {
  return json_answer(status, Json{{"code", "sandbox.badRequest"}, {"message", message}});
}

// Reads an optional array of strings; gives an error text when it is something else.
std::optional<std::string> read_strings(const Json& body, const char* key, std::vector<std::string>& out) {
  if (!body.contains(key)) return std::nullopt;
  const Json& value = body.at(key);
  if (!value.is_array()) return std::string("\"") + key + "\" must be an array of strings";
  for (const auto& item : value) {
    if (!item.is_string()) return std::string("\"") + key + "\" must be an array of strings";
    out.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return "";
}

std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> HttpRequest::query(std::string_view key) const {
  auto mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Sandbox::Sandbox(Config config) : config_(std::move(config)), random_(std::random_device{}()) {
  apply_defaults();
}

void Sandbox::apply_defaults() {
  known_staff_ = {config_.staff_ids.begin(), config_.staff_ids.end()};
  known_groups_ = {config_.group_ids.begin(), config_.group_ids.end()};
  flow_controlled_.clear();
}

void Sandbox::set_origin(bool tls, unsigned short port) {
  tls_ = tls;
  port_ = port;
}

std::string Sandbox::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void Sandbox::log(const std::string& line) const {
  if (config_.quiet) return;
  std::fprintf(stderr, "dingtalk-sandbox: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string Sandbox::fresh(std::size_t hex_digits) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(hex_digits);
  while (out.size() < hex_digits) {
    auto bits = random_();
    for (int i = 0; i < 16 && out.size() < hex_digits; ++i, bits >>= 4) out.push_back(digits[bits & 15]);
  }
  return out;
}

std::int64_t Sandbox::now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t Sandbox::now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Sandbox::now_text() {
  auto millis = now_millis();
  std::time_t secs = millis / 1000;
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
  return text;
}

// ---------------------------------------------------------------------------------------------
// Dispatch and records

HttpAnswer Sandbox::handle(const HttpRequest& request) {
  const std::string path = request.path();
  if (path.starts_with(CONTROL_PREFIX)) return control(request, path);

  HttpAnswer answer;
  if (tls_ && !request.secure) {
    // What DingTalk's front end says to plain HTTP on its HTTPS port.
    answer = {400, "text/html",
              "<html>\r\n<head><title>400 The plain HTTP request was sent to HTTPS port</title></head>\r\n"
              "<body>\r\n<center><h1>400 Bad Request</h1></center>\r\n"
              "<center>The plain HTTP request was sent to HTTPS port</center>\r\n</body>\r\n</html>\r\n"};
  } else if (auto script = scripted(path)) {
    answer = *script;
  } else {
    answer = api(request, path);
  }
  record_request(request, answer);
  return answer;
}

std::optional<HttpAnswer> Sandbox::scripted(const std::string& path) {
  auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  Scripted next = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) scripts_.erase(it);
  return HttpAnswer{next.status, next.content_type, next.body, next.delay, next.drop};
}

void Sandbox::record_request(const HttpRequest& request, const HttpAnswer& answer) {
  Json headers = Json::object();
  for (const auto& [key, value] : request.headers) {
    std::string name = key;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (headers.contains(name)) {
      headers[name] = headers[name].get<std::string>() + ", " + value;
    } else {
      headers[name] = value;
    }
  }
  Json entry{{"seq", next_seq_++},
             {"time", now_text()},
             {"method", request.method},
             {"target", request.target},
             {"path", request.path()},
             {"headers", std::move(headers)},
             {"body", request.body},
             {"json", parse(request.body).value_or(Json())},
             {"status", answer.drop ? 0 : answer.status},
             {"answer", answer.drop ? std::string() : answer.body}};
  push_capped(requests_, std::move(entry));
  log(request.method + " " + request.path() + " -> " + (answer.drop ? "dropped" : std::to_string(answer.status)));
}

// ---------------------------------------------------------------------------------------------
// DingTalk's side

namespace {

struct Refusal {
  unsigned status;
  std::string code;
  std::string message;
};

// The body of a JSON POST as an object, or DingTalk's refusal of it.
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

// A required string member; the refusal names it as DingTalk's gateway does ("Missing{key}").
std::optional<Refusal> need_string(const Json& body, const char* key) {
  if (!body.contains(key)) return Refusal{400, std::string("Missing") + key, std::string(key) + " is mandatory for this action."};
  if (!body.at(key).is_string()) {
    return Refusal{400, std::string("InvalidParameter.") + key, std::string(key) + " must be a string"};
  }
  return std::nullopt;
}

}  // namespace

HttpAnswer Sandbox::api(const HttpRequest& request, const std::string& path) {
  if (path.starts_with(OAPI_PREFIX)) return upload(request, path);
  if (path == USER_RECALL_PATH || path == GROUP_RECALL_PATH) return recall(request, path);
  const bool known = path == TOKEN_PATH || path == USER_SEND_PATH || path == GROUP_SEND_PATH || path == GATEWAY_PATH;
  if (!known || request.method != "POST") {
    return json_answer(404, Json{{"requestid", fresh(32)},
                                 {"code", "InvalidAction.NotFound"},
                                 {"message", "Specified api is not found, please check your url and method."}});
  }
  if (path == TOKEN_PATH) return token(request);
  if (path == GATEWAY_PATH) return gateway(request);
  if (auto refusal = check_token(request)) return *refusal;
  return path == USER_SEND_PATH ? user_send(request) : group_send(request);
}

namespace {
HttpAnswer refuse(std::string requestid, const Refusal& refusal) {
  return json_answer(refusal.status, Json{{"requestid", std::move(requestid)}, {"code", refusal.code}, {"message", refusal.message}});
}
}  // namespace

std::optional<HttpAnswer> Sandbox::check_token(const HttpRequest& request) {
  const std::string token = request.header(TOKEN_HEADER);
  auto it = tokens_.find(token);
  if (token.empty() || it == tokens_.end() || it->second <= std::chrono::steady_clock::now()) {
    return refuse(fresh(32), {400, "InvalidAuthentication", "不合法的access_token"});
  }
  return std::nullopt;
}

HttpAnswer Sandbox::token(const HttpRequest& request) {
  auto parsed = json_body(request);
  if (auto* refusal = std::get_if<Refusal>(&parsed)) return refuse(fresh(32), *refusal);
  const Json& body = std::get<Json>(parsed);
  for (const char* key : {"appKey", "appSecret"}) {
    if (auto refusal = need_string(body, key)) return refuse(fresh(32), *refusal);
  }
  if (body.at("appKey").get<std::string>() != config_.client_id ||
      body.at("appSecret").get<std::string>() != config_.client_secret) {
    return refuse(fresh(32), {400, "invalidClientIdOrSecret", "无效的clientId或者clientSecret"});
  }
  std::string token = fresh(32);
  tokens_[token] = std::chrono::steady_clock::now() + TOKEN_LIFETIME;
  return json_answer(200, Json{{"expireIn", 7200}, {"accessToken", token}});
}

namespace {

// The checks both robot sends make of "robotCode", "msgKey" and "msgParam". Gives the refusal, or
// the text content of a sampleText message ("" for other keys) in `content`.
std::optional<Refusal> check_robot_message(const Json& body, const std::string& client_id, std::string& content) {
  for (const char* key : {"robotCode", "msgKey", "msgParam"}) {
    if (auto refusal = need_string(body, key)) return refusal;
  }
  if (body.at("robotCode").get<std::string>() != client_id) {
    return Refusal{400, "resource.not.found", "robot 不存在 (robotCode must be the app's client id)"};
  }
  const auto msg_key = body.at("msgKey").get<std::string>();
  if (!MSG_KEYS.contains(msg_key)) {
    return Refusal{400, "invalidParameter.msgKey", "msgKey " + msg_key + " is not a known message template"};
  }
  auto param = parse(body.at("msgParam").get<std::string>());
  if (!param || !param->is_object()) {
    return Refusal{400, "invalidParameter.msgParam", "msgParam must be the JSON text of an object"};
  }
  if (msg_key == "sampleText") {
    if (!param->contains("content") || !param->at("content").is_string()) {
      return Refusal{400, "invalidParameter.msgParam", "msgParam of sampleText needs a string \"content\""};
    }
    content = param->at("content").get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

HttpAnswer Sandbox::user_send(const HttpRequest& request) {
  auto parsed = json_body(request);
  if (auto* refusal = std::get_if<Refusal>(&parsed)) return refuse(fresh(32), *refusal);
  const Json& body = std::get<Json>(parsed);
  std::string content;
  if (auto refusal = check_robot_message(body, config_.client_id, content)) return refuse(fresh(32), *refusal);
  if (auto refusal = check_message_shape(body)) return *refusal;
  if (!body.contains("userIds")) return refuse(fresh(32), {400, "MissinguserIds", "userIds is mandatory for this action."});
  const Json& ids = body.at("userIds");
  if (!ids.is_array() || ids.empty() || ids.size() > 20 ||
      !std::all_of(ids.begin(), ids.end(), [](const Json& id) { return id.is_string(); })) {
    return refuse(fresh(32), {400, "invalidParameter.userIds", "userIds must be an array of 1 to 20 staff ids"});
  }
  Json invalid = Json::array(), flow = Json::array(), delivered = Json::array();
  for (const auto& id : ids) {
    const auto staff = id.get<std::string>();
    if (!known_staff_.contains(staff)) {
      invalid.push_back(staff);
    } else if (flow_controlled_.contains(staff)) {
      flow.push_back(staff);
    } else {
      delivered.push_back(staff);
    }
  }
  const std::string key = fresh(32);
  note_sent(key, "user", ids);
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
  return json_answer(200, Json{{"flowControlledStaffIdList", flow}, {"invalidStaffIdList", invalid}, {"processQueryKey", key}});
}

HttpAnswer Sandbox::group_send(const HttpRequest& request) {
  auto parsed = json_body(request);
  if (auto* refusal = std::get_if<Refusal>(&parsed)) return refuse(fresh(32), *refusal);
  const Json& body = std::get<Json>(parsed);
  std::string content;
  if (auto refusal = check_robot_message(body, config_.client_id, content)) return refuse(fresh(32), *refusal);
  if (auto refusal = check_message_shape(body)) return *refusal;
  if (auto refusal = need_string(body, "openConversationId")) return refuse(fresh(32), *refusal);
  const auto group = body.at("openConversationId").get<std::string>();
  if (!known_groups_.contains(group)) {
    return refuse(fresh(32), {400, "resource.not.found", "群不存在或机器人不在群中 (unknown openConversationId, or the robot is not in that group)"});
  }
  const std::string key = fresh(32);
  note_sent(key, "group", group);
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

HttpAnswer Sandbox::gateway(const HttpRequest& request) {
  auto parsed = json_body(request);
  if (auto* refusal = std::get_if<Refusal>(&parsed)) return refuse(fresh(32), *refusal);
  const Json& body = std::get<Json>(parsed);
  for (const char* key : {"clientId", "clientSecret"}) {
    if (auto refusal = need_string(body, key)) return refuse(fresh(32), *refusal);
  }
  if (body.at("clientId").get<std::string>() != config_.client_id ||
      body.at("clientSecret").get<std::string>() != config_.client_secret) {
    return refuse(fresh(32), {401, "authFailed", "鉴权失败"});
  }
  for (const char* key : {"ua", "localIp"}) {
    if (body.contains(key) && !body.at(key).is_string()) {
      return refuse(fresh(32), {400, std::string("InvalidParameter.") + key, std::string(key) + " must be a string"});
    }
  }
  Ticket ticket{{}, body.at("clientId").get<std::string>()};
  const Json* subs = body.contains("subscriptions") ? &body.at("subscriptions") : nullptr;
  bool good = subs && subs->is_array() && !subs->empty();
  if (good) {
    for (const auto& sub : *subs) {
      if (!sub.is_object() || !sub.contains("type") || !sub.at("type").is_string() || !sub.contains("topic") ||
          !sub.at("topic").is_string()) {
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
  return json_answer(200, Json{{"endpoint", scheme + "://127.0.0.1:" + std::to_string(port_) + std::string(STREAM_PATH)},
                               {"ticket", id}});
}

// ---------------------------------------------------------------------------------------------
// Stream connections

std::optional<HttpAnswer> Sandbox::admit_stream(const HttpRequest& request) {
  const std::string path = request.path();
  std::optional<HttpAnswer> refusal;
  if (tls_ && !request.secure) {
    refusal = HttpAnswer{400, "text/html", "<html><body>400 The plain HTTP request was sent to HTTPS port</body></html>"};
  } else if (auto script = scripted(path)) {
    refusal = *script;
  } else if (path != STREAM_PATH) {
    refusal = refuse(fresh(32), {404, "InvalidAction.NotFound", "no WebSocket endpoint at this path"});
  } else {
    auto ticket = request.query("ticket");
    auto it = ticket ? tickets_.find(*ticket) : tickets_.end();
    if (!ticket || ticket->empty()) {
      refusal = refuse(fresh(32), {400, "MissingTicket", "ticket is mandatory for this action."});
    } else if (it == tickets_.end()) {
      refusal = refuse(fresh(32), {401, "invalidTicket", "ticket is unknown or was already used"});
    } else {
      admitted_[it->first] = std::move(it->second);  // one-time: used up from here on
      tickets_.erase(it);
    }
  }
  if (refusal) {
    record_request(request, *refusal);
    return refusal;
  }
  record_request(request, HttpAnswer{101, "", ""});
  return std::nullopt;
}

Admission Sandbox::begin_stream(StreamPeer* peer, const HttpRequest& request) {
  Connection connection{peer, "open", {}, now_text()};
  auto ticket = request.query("ticket");
  if (auto it = admitted_.find(ticket.value_or("")); it != admitted_.end()) {
    connection.subscriptions = std::move(it->second.subscriptions);
    admitted_.erase(it);
  }
  const auto id = next_connection_++;
  connections_[id] = std::move(connection);
  log("stream connection " + std::to_string(id) + " open");
  return {id};
}

void Sandbox::end_stream(std::uint64_t connection) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  it->second.peer = nullptr;
  it->second.state = "closed";
  log("stream connection " + std::to_string(connection) + " closed");
}

void Sandbox::mark_silent(std::uint64_t connection) {
  if (auto it = connections_.find(connection); it != connections_.end()) it->second.state = "silent";
}

void Sandbox::record_stream_text(std::uint64_t connection, std::string text) {
  if (auto it = connections_.find(connection); it != connections_.end()) ++it->second.texts;
  auto parsed = parse(text);
  Json message_id, code, for_push;
  if (parsed && parsed->is_object()) {
    if (parsed->contains("headers") && parsed->at("headers").is_object() &&
        parsed->at("headers").contains("messageId") && parsed->at("headers").at("messageId").is_string()) {
      message_id = parsed->at("headers").at("messageId");
      for (auto it = pushes_.rbegin(); it != pushes_.rend(); ++it) {
        if ((*it)["messageId"] == message_id) {
          for_push = (*it)["kind"];
          break;
        }
      }
    }
    if (parsed->contains("code") && parsed->at("code").is_number()) code = parsed->at("code");
  }
  push_capped(acks_, Json{{"seq", next_seq_++},
                          {"time", now_text()},
                          {"micros", now_micros()},
                          {"connection", connection},
                          {"text", text},
                          {"json", parsed.value_or(Json())},
                          {"messageId", message_id},
                          {"code", code},
                          {"forPush", for_push}});
}

void Sandbox::record_stream_binary(std::uint64_t connection, std::size_t size) {
  push_capped(acks_, Json{{"seq", next_seq_++},
                          {"time", now_text()},
                          {"connection", connection},
                          {"binary", size}});
}

void Sandbox::record_stream_ping(std::uint64_t connection, std::string payload) {
  if (auto it = connections_.find(connection); it != connections_.end()) ++it->second.pings;
  log("stream connection " + std::to_string(connection) + " ping (" + std::to_string(payload.size()) + " bytes)");
}

void Sandbox::record_stream_pong(std::uint64_t connection, std::string payload) {
  if (auto it = connections_.find(connection); it != connections_.end()) {
    ++it->second.pongs;
    it->second.last_pong = std::move(payload);
  }
}

std::vector<std::uint64_t> Sandbox::deliver(const Json& body, const std::string& text, const std::string& topic_filter) {
  std::optional<std::uint64_t> only;
  if (body.contains("connection") && body.at("connection").is_number_unsigned()) {
    only = body.at("connection").get<std::uint64_t>();
  }
  std::vector<std::uint64_t> delivered;
  for (auto& [id, connection] : connections_) {
    if (!connection.peer || connection.state != "open") continue;
    if (only && *only != id) continue;
    if (!topic_filter.empty() &&
        std::none_of(connection.subscriptions.begin(), connection.subscriptions.end(),
                     [&](const auto& sub) { return sub.first == "CALLBACK" && sub.second == topic_filter; })) {
      continue;
    }
    connection.peer->send_text(text);
    delivered.push_back(id);
  }
  return delivered;
}

void Sandbox::record_push(const std::string& kind, const Json& message_id, const std::string& text,
                          const std::vector<std::uint64_t>& delivered, const Json& extra) {
  Json entry{{"seq", next_seq_++}, {"time", now_text()}, {"micros", now_micros()}, {"kind", kind},
             {"messageId", message_id}};
  for (const auto& [key, value] : extra.items()) entry[key] = value;
  entry["text"] = text;
  entry["delivered"] = delivered;
  push_capped(pushes_, std::move(entry));
  log("pushed " + kind + " frame to " + std::to_string(delivered.size()) + " connection(s)");
}

// ---------------------------------------------------------------------------------------------
// Control interface

HttpAnswer Sandbox::control(const HttpRequest& request, const std::string& path) {
  const std::string op = path.substr(CONTROL_PREFIX.size());
  Json body = Json::object();
  if (!request.body.empty()) {
    auto parsed = parse(request.body);
    if (!parsed || !parsed->is_object()) return control_error(400, "the control request body must be a JSON object");
    body = std::move(*parsed);
  }
  const bool get = request.method == "GET", post = request.method == "POST";

  if (op == "clock") return control_clock(request.method, body);
  if (get && op == "health") {
    return json_answer(200, Json{{"ok", true},
                                 {"baseUrl", base_url()},
                                 {"clientId", config_.client_id},
                                 {"tls", tls_}});
  }
  if (get && op == "requests") {
    auto filter = request.query("path");
    Json out = Json::array();
    for (const auto& entry : requests_) {
      if (!filter || entry["path"] == *filter) out.push_back(entry);
    }
    return json_answer(200, Json{{"requests", std::move(out)}});
  }
  if (get && op == "messages") return json_answer(200, Json{{"messages", deque_json(messages_)}});
  if (get && op == "staff") {
    return json_answer(200, Json{{"known", list_json(known_staff_)}, {"flowControlled", list_json(flow_controlled_)}});
  }
  if (get && op == "groups") return json_answer(200, Json{{"known", list_json(known_groups_)}});
  if (get && op == "stream/acks") return json_answer(200, Json{{"acks", deque_json(acks_)}});
  if (get && op == "stream/pushes") return json_answer(200, Json{{"pushes", deque_json(pushes_)}});
  if (get && op == "stream/connections") {
    Json out = Json::array();
    unsigned open = 0;
    for (const auto& [id, connection] : connections_) {
      Json subs = Json::array();
      for (const auto& [type, topic] : connection.subscriptions) subs.push_back(Json{{"type", type}, {"topic", topic}});
      if (connection.state == "open") ++open;
      out.push_back(Json{{"id", id},
                         {"state", connection.state},
                         {"openedAt", connection.opened_at},
                         {"subscriptions", std::move(subs)},
                         {"texts", connection.texts},
                         {"pings", connection.pings},
                         {"pongs", connection.pongs},
                         {"lastPong", connection.last_pong}});
    }
    return json_answer(200, Json{{"open", open}, {"connections", std::move(out)}});
  }

  if (post && op == "script") return control_script(body);
  if (post && op == "staff") return control_staff(body);
  if (post && op == "groups") return control_groups(body);
  if (post && op == "reset") return control_reset();
  if (post && op == "tokens/revoke") {
    const auto count = tokens_.size();
    tokens_.clear();
    return json_answer(200, Json{{"revoked", count}});
  }
  if (post && op == "stream/message") return control_push_message(body);
  if (post && op == "stream/frame") return control_push_frame(body);
  if (post && op == "stream/ping") return control_push_system(body, "ping");
  if (post && op == "stream/disconnect") return control_push_system(body, "disconnect");
  if (post && (op == "stream/ws-ping" || op == "stream/close" || op == "stream/silence")) {
    return control_stream_action(body, op.substr(7));
  }
  return control_error(404, "no control operation " + request.method + " " + path + " (see README.md)");
}

HttpAnswer Sandbox::control_script(const Json& body) {
  if (!body.contains("path") || !body.at("path").is_string()) return control_error(400, "\"path\" (string) is required");
  const auto path = body.at("path").get<std::string>();
  if (!path.starts_with("/") || path.starts_with(CONTROL_PREFIX)) {
    return control_error(400, "\"path\" must be a DingTalk path such as /v1.0/oauth2/accessToken or /stream");
  }
  Scripted script;
  if (body.contains("status")) {
    if (!body.at("status").is_number_integer() || body.at("status").get<int>() < 100 || body.at("status").get<int>() > 599) {
      return control_error(400, "\"status\" must be an integer from 100 to 599");
    }
    script.status = body.at("status").get<unsigned>();
  }
  if (body.contains("body")) {
    script.body = body.at("body").is_string() ? body.at("body").get<std::string>() : dump(body.at("body"));
  }
  script.content_type = "application/json";
  if (body.contains("contentType")) {
    if (!body.at("contentType").is_string()) return control_error(400, "\"contentType\" must be a string");
    script.content_type = body.at("contentType").get<std::string>();
  }
  if (body.contains("delayMs")) {
    if (!body.at("delayMs").is_number_unsigned()) return control_error(400, "\"delayMs\" must be a whole number");
    script.delay = std::chrono::milliseconds(body.at("delayMs").get<std::uint64_t>());
  }
  if (body.contains("drop")) {
    if (!body.at("drop").is_boolean()) return control_error(400, "\"drop\" must be true or false");
    script.drop = body.at("drop").get<bool>();
  }
  std::uint64_t count = 1;
  if (body.contains("count")) {
    if (!body.at("count").is_number_unsigned() || body.at("count").get<std::uint64_t>() > 1000) {
      return control_error(400, "\"count\" must be a whole number up to 1000");
    }
    count = body.at("count").get<std::uint64_t>();
  }
  auto& queue = scripts_[path];
  for (std::uint64_t i = 0; i < count; ++i) queue.push_back(script);
  const auto queued = queue.size();
  if (queue.empty()) scripts_.erase(path);
  return json_answer(200, Json{{"path", path}, {"queued", queued}});
}

HttpAnswer Sandbox::control_staff(const Json& body) {
  std::vector<std::string> known, flow;
  if (auto error = read_strings(body, "known", known)) return control_error(400, *error);
  if (auto error = read_strings(body, "flowControlled", flow)) return control_error(400, *error);
  if (body.contains("known")) known_staff_ = {known.begin(), known.end()};
  if (body.contains("flowControlled")) flow_controlled_ = {flow.begin(), flow.end()};
  return json_answer(200, Json{{"known", list_json(known_staff_)}, {"flowControlled", list_json(flow_controlled_)}});
}

HttpAnswer Sandbox::control_groups(const Json& body) {
  std::vector<std::string> known;
  if (auto error = read_strings(body, "known", known)) return control_error(400, *error);
  if (body.contains("known")) known_groups_ = {known.begin(), known.end()};
  return json_answer(200, Json{{"known", list_json(known_groups_)}});
}

HttpAnswer Sandbox::control_reset() {
  requests_.clear();
  messages_.clear();
  pushes_.clear();
  acks_.clear();
  scripts_.clear();
  media_ids_.clear();
  sent_.clear();
  clock_offset_ = 0;
  apply_defaults();
  std::erase_if(connections_, [](const auto& entry) { return entry.second.state == "closed"; });
  return json_answer(200, Json{{"ok", true}});
}

HttpAnswer Sandbox::control_push_message(const Json& body) {
  const auto millis = now_millis();
  const std::string staff = body.value("senderStaffId", Json("staff-0001")).is_string()
                                ? body.value("senderStaffId", std::string("staff-0001"))
                                : std::string("staff-0001");
  // A message as DingTalk sends it for a one-to-one chat; every key of the control body except
  // the ones named below replaces (or adds) the key of the same name.
  Json message{{"conversationId", "cidSandboxChat" + fresh(12)},
               {"chatbotCorpId", "dingsandboxcorp"},
               {"chatbotUserId", "$:LWCP_v1:$sandboxrobot"},
               {"msgId", "msg" + fresh(24)},
               {"senderNick", "Sandbox User"},
               {"isAdmin", false},
               {"senderStaffId", staff},
               {"sessionWebhookExpiredTime", millis + 5400000},
               {"createAt", millis},
               {"senderCorpId", "dingsandboxcorp"},
               {"conversationType", "1"},
               {"senderId", "$:LWCP_v1:$" + fresh(24)},
               {"sessionWebhook", base_url() + "/robot/sendBySession?session=" + fresh(32)},
               {"text", Json{{"content", ""}}},
               {"robotCode", config_.client_id},
               {"msgtype", "text"}};
  for (const auto& [key, value] : body.items()) {
    if (key == "connection" || key == "messageId" || key == "data") continue;
    if (key == "text" && value.is_string()) {
      message["text"] = Json{{"content", value}};
    } else {
      message[key] = value;
    }
  }
  // In a group, DingTalk delivers only messages that mention the robot.
  const bool group = message["conversationType"] == "2";
  if (group && !body.contains("isInAtList")) message["isInAtList"] = true;
  const bool reaches_robot = !group || message["isInAtList"] != false;
  const std::string message_id = body.contains("messageId") && body.at("messageId").is_string()
                                     ? body.at("messageId").get<std::string>()
                                     : fresh(8) + "-" + fresh(4) + "-" + fresh(4) + "-" + fresh(4) + "-" + fresh(12);
  // "data" (a string) replaces the whole payload, for payloads that do not parse.
  const std::string data =
      body.contains("data") && body.at("data").is_string() ? body.at("data").get<std::string>() : dump(message);
  Json frame{{"specVersion", "1.0"},
             {"type", "CALLBACK"},
             {"headers",
              Json{{"appId", config_.client_id},
                   {"contentType", "application/json"},
                   {"messageId", message_id},
                   {"time", std::to_string(millis)},
                   {"topic", ROBOT_TOPIC}}},
             {"data", data}};
  const std::string text = dump(frame);
  auto delivered = reaches_robot ? deliver(body, text, std::string(ROBOT_TOPIC)) : std::vector<std::uint64_t>{};
  Json msg_id = message.contains("msgId") ? message["msgId"] : Json();
  record_push("robot", message_id, text, delivered, Json{{"msgId", msg_id}});
  return json_answer(200, Json{{"messageId", message_id}, {"msgId", msg_id}, {"delivered", delivered}});
}

HttpAnswer Sandbox::control_push_frame(const Json& body) {
  std::string text;
  if (body.contains("text") && body.at("text").is_string()) {
    text = body.at("text").get<std::string>();
  } else if (body.contains("frame")) {
    text = dump(body.at("frame"));
  } else {
    return control_error(400, "give \"text\" (sent as it is) or \"frame\" (any JSON value, sent compact)");
  }
  // The frame's messageId, if it has a string one; a frame with JSON headers but none has "".
  Json message_id;
  if (auto parsed = parse(text); parsed && parsed->is_object()) {
    message_id = "";
    if (parsed->contains("headers") && parsed->at("headers").is_object() &&
        parsed->at("headers").contains("messageId") && parsed->at("headers").at("messageId").is_string()) {
      message_id = parsed->at("headers").at("messageId");
    }
  }
  auto delivered = deliver(body, text, "");
  record_push("raw", message_id, text, delivered, Json::object());
  return json_answer(200, Json{{"messageId", message_id}, {"delivered", delivered}});
}

HttpAnswer Sandbox::control_push_system(const Json& body, const std::string& topic) {
  std::string data;
  if (body.contains("data")) {
    data = body.at("data").is_string() ? body.at("data").get<std::string>() : dump(body.at("data"));
  } else if (topic == "ping") {
    data = dump(Json{{"opaque", fresh(16)}});
  } else {
    data = dump(Json{{"reason", body.value("reason", Json("sandbox rotation")).is_string()
                                    ? body.value("reason", std::string("sandbox rotation"))
                                    : std::string("sandbox rotation")}});
  }
  const std::string message_id = fresh(8) + "-" + fresh(4) + "-" + fresh(4) + "-" + fresh(4) + "-" + fresh(12);
  Json frame{{"specVersion", "1.0"},
             {"type", "SYSTEM"},
             {"headers",
              Json{{"contentType", "application/json"},
                   {"messageId", message_id},
                   {"time", std::to_string(now_millis())},
                   {"topic", topic}}},
             {"data", data}};
  const std::string text = dump(frame);
  auto delivered = deliver(body, text, "");
  record_push(topic, message_id, text, delivered, Json{{"data", data}});
  return json_answer(200, Json{{"messageId", message_id}, {"data", data}, {"delivered", delivered}});
}

HttpAnswer Sandbox::control_stream_action(const Json& body, const std::string& action) {
  std::optional<std::uint64_t> only;
  if (body.contains("connection")) {
    if (!body.at("connection").is_number_unsigned()) return control_error(400, "\"connection\" must be a connection id");
    only = body.at("connection").get<std::uint64_t>();
  }
  std::string how = "drop";
  if (action == "close" && body.contains("how")) {
    if (body.at("how") != "drop" && body.at("how") != "close-frame") {
      return control_error(400, "\"how\" must be \"drop\" or \"close-frame\"");
    }
    how = body.at("how").get<std::string>();
  }
  std::vector<std::uint64_t> touched;
  for (auto& [id, connection] : connections_) {
    if (!connection.peer || (only && *only != id)) continue;
    // A silent connection can only be dropped.
    if (connection.state == "silent" && !(action == "close" && how == "drop")) continue;
    if (action == "ws-ping") {
      connection.peer->send_ping(body.value("payload", Json("")).is_string() ? body.value("payload", std::string()) : "");
    } else if (action == "silence") {
      connection.peer->go_silent();
      connection.state = "silent";
    } else if (how == "close-frame") {
      connection.peer->send_close(body.value("reason", Json("")).is_string() ? body.value("reason", std::string()) : "");
    } else {
      connection.peer->drop();
    }
    touched.push_back(id);
  }
  const std::string kind = action == "close" ? (how == "drop" ? "drop" : "close-frame") : action;
  record_push(kind, Json(), "", touched, Json::object());
  return json_answer(200, Json{{"delivered", touched}});
}

}  // namespace dingtalk_sandbox
