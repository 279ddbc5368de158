#include "sandbox.hpp"
#include "sandbox_support.hpp"

// The control interface (/_sandbox/...): scripting faults, pushing frames, reading the records.

namespace dingtalk_sandbox {
namespace {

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
  if (op == "cards" || op.starts_with("cards/")) return control_cards(request.method, op, body);
  if (get && op == "health") {
    return json_answer(200, Json{{"ok", true},
                                 {"baseUrl", base_url()},
                                 {"clientId", default_app().client_id},
                                 {"tls", tls_}});
  }
  if (get && op == "apps") return json_answer(200, Json{{"apps", apps_json()}});
  if (get && op == "requests") {
    auto filter = request.query("path");
    Json out = Json::array();
    for (const auto& entry : requests_) {
      if (!filter || entry["path"] == *filter) out.push_back(entry);
    }
    return json_answer(200, Json{{"requests", std::move(out)}});
  }
  if (get && op == "messages") return json_answer(200, Json{{"messages", deque_json(messages_)}});
  if (get && op == "reactions") return control_reactions();
  if (get && op == "staff") return control_staff(Json::object());
  if (get && op == "groups") return json_answer(200, Json{{"known", list_json(known_groups_)}});
  if (get && op == "stream/acks") {
    Json out = Json::array();
    for (const auto& ack : acks_) out.push_back(ack_json(ack));
    return json_answer(200, Json{{"acks", std::move(out)}});
  }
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
                         {"lastPong", connection.last_pong},
                         {"unanswered", connection.unanswered.size()},
                         {"redelivered", connection.redelivered},
                         {"clientId", connection.client_id}});
    }
    return json_answer(200, Json{{"open", open}, {"connections", std::move(out)}, {"refusing", refusing_connections()}});
  }

  if (post && op == "script") return control_script(body);
  if (post && op == "staff") return control_staff(body);
  if (post && op == "groups") return control_groups(body);
  if (post && op == "files") return control_files(body);
  if (post && op == "reset") return control_reset();
  if (post && op == "tokens/revoke") {
    const auto count = tokens_.size();
    tokens_.clear();
    return json_answer(200, Json{{"revoked", count}});
  }
  if (post && op == "stream/message") return control_push_message(body);
  if (post && op == "stream/card-tap") return control_card_tap(body);
  if (post && op == "stream/burst") return control_push_burst(body);
  if (post && op == "stream/release") return control_release_burst();
  if (post && op == "stream/frame") return control_push_frame(body);
  if (post && op == "stream/ping") return control_push_system(body, "ping");
  if (post && op == "stream/disconnect") return control_push_system(body, "disconnect");
  if (post && (op == "stream/refuse" || op == "stream/admit")) return control_refuse(op == "stream/admit" ? Json() : body);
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
  std::vector<std::string> known, flow, external;
  if (auto error = read_strings(body, "known", known)) return control_error(400, *error);
  if (auto error = read_strings(body, "flowControlled", flow)) return control_error(400, *error);
  if (auto error = read_strings(body, "external", external)) return control_error(400, *error);
  if (body.contains("known")) known_staff_ = {known.begin(), known.end()};
  if (body.contains("flowControlled")) flow_controlled_ = {flow.begin(), flow.end()};
  if (body.contains("external")) external_staff_ = {external.begin(), external.end()};
  return json_answer(200, Json{{"known", list_json(known_staff_)},
                               {"flowControlled", list_json(flow_controlled_)},
                               {"external", list_json(external_staff_)}});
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
  redeliveries_.clear();
  (void)control_release_burst();
  scripts_.clear();
  media_ids_.clear();
  sent_.clear();
  cards_.clear();
  card_order_.clear();
  card_guids_.clear();
  reactions_.clear();
  pushed_.clear();
  pushed_order_.clear();
  clock_offset_ = 0;
  refuse_until_.reset();
  apply_defaults();
  std::erase_if(connections_, [](const auto& entry) { return entry.second.state == "closed"; });
  return json_answer(200, Json{{"ok", true}});
}

Sandbox::RobotFrame Sandbox::robot_frame(const Json& body, const App& app) {
  const auto millis = now_millis();
  const std::string staff = body.value("senderStaffId", Json("staff-0001")).is_string()
                                ? body.value("senderStaffId", std::string("staff-0001"))
                                : std::string("staff-0001");
  // The sender is of the home organisation, or with "external" of the other one, whatever the
  // organisation of the robot that receives the message.
  const bool external = body.value("external", Json(false)) == true;
  // A message as DingTalk sends it for a one-to-one chat; every key of the control body except
  // the ones named below replaces (or adds) the key of the same name.
  Json message{{"conversationId", "cidSandboxChat" + fresh(12)},
               {"chatbotCorpId", app.corp_id},
               {"chatbotUserId", robot_user_id(app)},
               {"msgId", "msg" + fresh(24)},
               {"senderNick", "Sandbox User"},
               {"isAdmin", false},
               {"senderStaffId", staff},
               {"sessionWebhookExpiredTime", millis + 5400000},
               {"createAt", millis},
               {"senderCorpId", std::string(external ? EXTERNAL_CORP_ID : HOME_CORP_ID)},
               {"conversationType", "1"},
               {"senderId", "$:LWCP_v1:$" + fresh(24)},
               {"text", Json{{"content", ""}}},
               {"robotCode", app.client_id},
               {"msgtype", "text"}};
  for (const auto& [key, value] : body.items()) {
    if (key == "connection" || key == "messageId" || key == "data" || key == "replyTo" || key == "at" ||
        key == "robot" || key == "external") {
      continue;
    }
    if (key == "text" && value.is_string()) {
      message["text"] = Json{{"content", value}};
    } else {
      message[key] = value;
    }
  }
  // In a group, DingTalk delivers only messages that mention the robot.
  const bool group = message["conversationType"] == "2";
  if (group && !body.contains("isInAtList")) message["isInAtList"] = true;
  // "at": the staff ids the message mentions besides the robot, listed as DingTalk lists them.
  if (body.contains("at") && body.at("at").is_array()) {
    Json users = Json::array({Json{{"dingtalkId", message["chatbotUserId"]}}});
    for (const auto& staff : body.at("at")) {
      if (staff.is_string()) users.push_back(Json{{"dingtalkId", "$:LWCP_v1:$" + staff.get<std::string>()}, {"staffId", staff}});
    }
    message["atUsers"] = std::move(users);
  }
  if (body.contains("replyTo")) quote_into(message, body.at("replyTo"));
  if (!body.contains("sessionWebhook")) message["sessionWebhook"] = open_session(message, app);
  remember_said(message.value("msgId", Json("")).is_string() ? message.value("msgId", std::string()) : std::string(),
                Json{{"msgType", message["msgtype"]},
                     {"msgId", message["msgId"]},
                     {"senderId", message["senderId"]},
                     {"senderStaffId", message["senderStaffId"]},
                     {"senderNick", message["senderNick"]},
                     {"createdAt", message["createAt"]},
                     {"content", message["msgtype"] == "text" ? Json{{"content", message["text"].value("content", Json(""))}}
                                                             : message.value("content", Json::object())}});
  const bool reaches_robot = !group || message["isInAtList"] != false;
  // Only a message the robot received can carry its reaction.
  if (reaches_robot) note_pushed(message);
  const std::string message_id = body.contains("messageId") && body.at("messageId").is_string()
                                     ? body.at("messageId").get<std::string>()
                                     : fresh_frame_id();
  // "data" (a string) replaces the whole payload, for payloads that do not parse.
  const std::string data =
      body.contains("data") && body.at("data").is_string() ? body.at("data").get<std::string>() : dump(message);
  return RobotFrame{message_id, message.contains("msgId") ? message["msgId"] : Json(),
                    callback_frame(message_id, ROBOT_TOPIC, data, app), reaches_robot};
}

std::string Sandbox::fresh_frame_id() {
  return fresh(8) + "-" + fresh(4) + "-" + fresh(4) + "-" + fresh(4) + "-" + fresh(12);
}

std::string Sandbox::callback_frame(const std::string& message_id, std::string_view topic, const std::string& data,
                                    const App& app) const {
  return dump(Json{{"specVersion", "1.0"},
                   {"type", "CALLBACK"},
                   {"headers",
                    Json{{"appId", app.client_id},
                         {"contentType", "application/json"},
                         {"messageId", message_id},
                         {"time", std::to_string(now_millis())},
                         {"topic", topic}}},
                   {"data", data}});
}

// The app whose robot a robot message goes to ("robot", default the default app), once the
// message's sender is checked: an "external" sender must be a member of the other organisation.
std::expected<const App*, HttpAnswer> Sandbox::sender_and_robot(const Json& body) const {
  if (body.contains("external")) {
    if (!body.at("external").is_boolean()) return std::unexpected(control_error(400, "\"external\" must be true or false"));
    const Json staff = body.value("senderStaffId", Json("staff-0001"));
    if (body.at("external") == true && !(staff.is_string() && external_staff_.contains(staff.get<std::string>()))) {
      return std::unexpected(control_error(400, "an external sender must be one of the external staff ids"));
    }
  }
  return receiving_app(body);
}

// SYSTEM frames, raw frames and actions go to every app's connections, or with "robot" to one app's.
std::expected<const App*, HttpAnswer> Sandbox::only_robot(const Json& body) const {
  if (!body.contains("robot")) return nullptr;
  return receiving_app(body);
}

HttpAnswer Sandbox::control_push_message(const Json& body) {
  const auto app = sender_and_robot(body);
  if (!app) return app.error();
  const RobotFrame robot = robot_frame(body, **app);
  auto delivered =
      robot.reaches_robot ? deliver(body, robot.text, std::string(ROBOT_TOPIC), *app) : std::vector<std::uint64_t>{};
  for (auto id : delivered) await_answer(id, robot.message_id, robot.text);
  record_push("robot", robot.message_id, robot.text, delivered, Json{{"msgId", robot.msg_id}}, *app);
  return json_answer(200, Json{{"messageId", robot.message_id}, {"msgId", robot.msg_id}, {"delivered", delivered}});
}

// Queues `count` robot messages at once, so that they leave back to back at the speed of the
// socket: a gateway pushing far faster than one control request per message can. Message n (from
// 0) has the msgId and messageId "{prefix}{n}"; the other fields are those of stream/message. One
// push record stands for the whole burst. With "hold", every open connection keeps what is queued
// until stream/release: building the frames takes the sandbox longer than the client takes to
// store them, so a burst that is to measure the client is built in full first.
HttpAnswer Sandbox::control_push_burst(const Json& body) {
  constexpr std::int64_t BURST_LIMIT = 1'000'000;
  const std::int64_t count = body.value("count", Json(0)).is_number_integer() ? body.value("count", std::int64_t{0}) : 0;
  if (count < 1 || count > BURST_LIMIT) return control_error(400, "count must be an integer from 1 to 1000000");
  const std::string prefix = body.value("prefix", Json("burst-")).is_string() ? body.value("prefix", std::string("burst-"))
                                                                                : std::string("burst-");
  const auto app = sender_and_robot(body);
  if (!app) return app.error();
  if (body.contains("hold") && !body.at("hold").is_boolean()) return control_error(400, "\"hold\" must be true or false");
  if (body.value("hold", false)) {
    for (auto& [id, connection] : connections_) {
      if (connection.peer && connection.state == "open" && held_output_.insert(id).second) connection.peer->hold_output(true);
    }
  }
  Json fields = body;
  fields.erase("count");
  fields.erase("prefix");
  fields.erase("hold");
  std::set<std::uint64_t> reached;
  for (std::int64_t n = 0; n < count; ++n) {
    fields["msgId"] = fields["messageId"] = prefix + std::to_string(n);
    const RobotFrame robot = robot_frame(fields, **app);
    if (!robot.reaches_robot) continue;
    for (auto id : deliver(fields, robot.text, std::string(ROBOT_TOPIC), *app)) {
      await_answer(id, robot.message_id, robot.text);
      reached.insert(id);
    }
  }
  const std::vector<std::uint64_t> delivered(reached.begin(), reached.end());
  record_push("burst", Json(), "", delivered, Json{{"count", count}, {"prefix", prefix}}, *app);
  return json_answer(200, Json{{"count", count}, {"delivered", delivered}});
}

HttpAnswer Sandbox::control_release_burst() {
  std::vector<std::uint64_t> released;
  for (auto id : std::exchange(held_output_, {})) {
    auto it = connections_.find(id);
    if (it == connections_.end() || !it->second.peer) continue;
    it->second.peer->hold_output(false);
    released.push_back(id);
  }
  return json_answer(200, Json{{"released", released}});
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
  const auto app = only_robot(body);
  if (!app) return app.error();
  auto delivered = deliver(body, text, "", *app);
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
  const std::string message_id = fresh_frame_id();
  Json frame{{"specVersion", "1.0"},
             {"type", "SYSTEM"},
             {"headers",
              Json{{"contentType", "application/json"},
                   {"messageId", message_id},
                   {"time", std::to_string(now_millis())},
                   {"topic", topic}}},
             {"data", data}};
  const std::string text = dump(frame);
  const auto app = only_robot(body);
  if (!app) return app.error();
  auto delivered = deliver(body, text, "", *app);
  record_push(topic, message_id, text, delivered, Json{{"data", data}});
  return json_answer(200, Json{{"messageId", message_id}, {"data", data}, {"delivered", delivered}});
}

// `null` lifts a refusal; otherwise {"seconds"?: N} refuses for N seconds, or until lifted.
HttpAnswer Sandbox::control_refuse(const Json& body) {
  if (body.is_null()) {
    refuse_until_.reset();
  } else if (!body.contains("seconds")) {
    refuse_until_ = std::chrono::steady_clock::time_point::max();
  } else if (body.at("seconds").is_number_unsigned() && body.at("seconds").get<std::uint64_t>() <= 86400) {
    refuse_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(body.at("seconds").get<std::uint64_t>());
  } else {
    return control_error(400, "\"seconds\" must be a whole number up to 86400");
  }
  return json_answer(200, Json{{"refusing", refusing_connections()}});
}

HttpAnswer Sandbox::control_stream_action(const Json& body, const std::string& action) {
  const auto app = only_robot(body);
  if (!app) return app.error();
  const auto of_app = [&](const Connection& connection) { return !*app || connection.client_id == (*app)->client_id; };
  std::optional<std::uint64_t> only;
  if (body.contains("connection")) {
    if (!body.at("connection").is_number_unsigned()) return control_error(400, "\"connection\" must be a connection id");
    only = body.at("connection").get<std::uint64_t>();
  } else if (body.contains("index")) {
    // The n-th (from 0) of the connections open now, oldest first: for a test that knows how many
    // clients it started but not which ids they got.
    std::vector<std::uint64_t> open;
    for (const auto& [id, connection] : connections_) {
      if (connection.peer && connection.state == "open" && of_app(connection)) open.push_back(id);
    }
    if (!body.at("index").is_number_unsigned() || body.at("index").get<std::uint64_t>() >= open.size()) {
      return control_error(400, "\"index\" must be a whole number below the " + std::to_string(open.size()) +
                                    " open connection(s)");
    }
    only = open[body.at("index").get<std::size_t>()];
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
    if (!connection.peer || (only && *only != id) || !of_app(connection)) continue;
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
