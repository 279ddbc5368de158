#include <algorithm>
#include <utility>

#include "sandbox.hpp"
#include "sandbox_support.hpp"

// Stream connections: admission of WebSocket upgrades, what clients send, deliveries to them.

namespace dingtalk_sandbox {

std::optional<HttpAnswer> Sandbox::admit_stream(const HttpRequest& request) {
  const std::string path = request.path();
  std::optional<HttpAnswer> refusal;
  if (tls_ && !request.secure) {
    refusal = HttpAnswer{400, "text/html", "<html><body>400 The plain HTTP request was sent to HTTPS port</body></html>"};
  } else if (auto script = scripted(path)) {
    refusal = *script;
  } else if (refusing_connections()) {
    refusal = refuse(fresh(32), {503, "ServiceUnavailable", "the gateway takes no new connections now"});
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
  Connection connection{default_app().client_id, peer, "open", {}, now_text()};
  auto ticket = request.query("ticket");
  if (auto it = admitted_.find(ticket.value_or("")); it != admitted_.end()) {
    connection.client_id = std::move(it->second.client_id);
    connection.subscriptions = std::move(it->second.subscriptions);
    admitted_.erase(it);
  }
  const auto id = next_connection_++;
  connections_[id] = std::move(connection);
  log("stream connection " + std::to_string(id) + " open");
  redeliver(std::exchange(redeliveries_, {}));
  return {id};
}

void Sandbox::end_stream(std::uint64_t connection) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  it->second.peer = nullptr;
  it->second.state = "closed";
  log("stream connection " + std::to_string(connection) + " closed");
  std::vector<std::pair<std::uint64_t, PendingFrame>> unanswered;
  for (auto& [message_id, frame] : std::exchange(it->second.unanswered, {})) {
    unanswered.push_back(
        {frame.order, PendingFrame{message_id, std::move(frame.text), std::move(frame.topic), it->second.client_id}});
  }
  std::sort(unanswered.begin(), unanswered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PendingFrame> frames;
  for (auto& [order, frame] : unanswered) frames.push_back(std::move(frame));
  redeliver(std::move(frames));
}

void Sandbox::await_answer(std::uint64_t connection, const std::string& message_id, const std::string& text,
                           std::string_view topic) {
  connections_.at(connection).unanswered[message_id] = Unanswered{next_robot_push_++, text, std::string(topic)};
}

void Sandbox::redeliver(std::vector<PendingFrame> frames) {
  if (frames.empty()) return;
  std::size_t sent = 0;
  for (auto& frame : frames) {
    const auto chosen = deliver(Json::object(), frame.text, frame.topic, app_of(frame.client_id));
    if (chosen.empty()) {
      redeliveries_.push_back(std::move(frame));
      continue;
    }
    ++connections_.at(chosen.front()).redelivered;
    await_answer(chosen.front(), frame.message_id, frame.text, frame.topic);
    ++sent;
  }
  log("pushed " + std::to_string(sent) + " unanswered callback frame(s) again; " + std::to_string(redeliveries_.size()) +
      " wait for a connection");
}

void Sandbox::mark_silent(std::uint64_t connection) {
  if (auto it = connections_.find(connection); it != connections_.end()) it->second.state = "silent";
}

void Sandbox::record_stream_text(std::uint64_t connection, std::string text) {
  auto it = connections_.find(connection);
  if (it != connections_.end()) ++it->second.texts;
  auto parsed = parse(text);
  Json message_id, code, for_push;
  if (parsed && parsed->is_object()) {
    if (parsed->contains("headers") && parsed->at("headers").is_object() &&
        parsed->at("headers").contains("messageId") && parsed->at("headers").at("messageId").is_string()) {
      message_id = parsed->at("headers").at("messageId");
      if (it != connections_.end()) it->second.unanswered.erase(message_id.get<std::string>());
      for (auto it = pushes_.rbegin(); it != pushes_.rend(); ++it) {
        if ((*it)["messageId"] == message_id) {
          for_push = (*it)["kind"];
          break;
        }
      }
    }
    if (parsed->contains("code") && parsed->at("code").is_number()) code = parsed->at("code");
  }
  push_capped(acks_, AckRecord{.seq = next_seq_++,
                               .micros = now_micros(),
                               .connection = connection,
                               .text = std::move(text),
                               .message_id = std::move(message_id),
                               .code = std::move(code),
                               .for_push = std::move(for_push),
                               .client_id = it != connections_.end() ? it->second.client_id : std::string()});
}

void Sandbox::record_stream_binary(std::uint64_t connection, std::size_t size) {
  push_capped(acks_, AckRecord{.seq = next_seq_++, .micros = now_micros(), .connection = connection, .binary = size});
}

Json Sandbox::ack_json(const AckRecord& ack) {
  const std::string time = time_text(ack.micros / 1000);
  if (!ack.text) return Json{{"seq", ack.seq}, {"time", time}, {"connection", ack.connection}, {"binary", ack.binary}};
  return Json{{"seq", ack.seq},
              {"time", time},
              {"micros", ack.micros},
              {"connection", ack.connection},
              {"text", *ack.text},
              {"json", parse(*ack.text).value_or(Json())},
              {"messageId", ack.message_id},
              {"code", ack.code},
              {"forPush", ack.for_push},
              {"clientId", ack.client_id.empty() ? Json() : Json(ack.client_id)}};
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

bool Sandbox::refusing_connections() {
  if (refuse_until_ && *refuse_until_ <= std::chrono::steady_clock::now()) refuse_until_.reset();
  return refuse_until_.has_value();
}

std::vector<std::uint64_t> Sandbox::deliver(const Json& body, const std::string& text, const std::string& topic_filter,
                                            const App* app) {
  std::optional<std::uint64_t> only;
  if (body.contains("connection") && body.at("connection").is_number_unsigned()) {
    only = body.at("connection").get<std::uint64_t>();
  }
  std::vector<std::uint64_t> chosen;
  for (auto& [id, connection] : connections_) {
    if (!connection.peer || connection.state != "open") continue;
    if (only && *only != id) continue;
    if (app && connection.client_id != app->client_id) continue;
    if (!topic_filter.empty() &&
        std::none_of(connection.subscriptions.begin(), connection.subscriptions.end(),
                     [&](const auto& sub) { return sub.first == "CALLBACK" && sub.second == topic_filter; })) {
      continue;
    }
    chosen.push_back(id);
  }
  // A callback goes to one of its app's subscribed connections, picked at random, as DingTalk does;
  // SYSTEM and raw frames go to every connection.
  if (!topic_filter.empty() && chosen.size() > 1) {
    chosen = {chosen[std::uniform_int_distribution<std::size_t>(0, chosen.size() - 1)(random_)]};
  }
  for (auto id : chosen) connections_.at(id).peer->send_text(text);
  return chosen;
}

void Sandbox::record_push(const std::string& kind, const Json& message_id, const std::string& text,
                          const std::vector<std::uint64_t>& delivered, const Json& extra, const App* robot) {
  Json entry{{"seq", next_seq_++}, {"time", now_text()}, {"micros", now_micros()}, {"kind", kind},
             {"messageId", message_id}};
  for (const auto& [key, value] : extra.items()) entry[key] = value;
  entry["text"] = text;
  entry["delivered"] = delivered;
  if (robot) entry["robotCode"] = robot->client_id;
  push_capped(pushes_, std::move(entry));
  log("pushed " + kind + " frame to " + std::to_string(delivered.size()) + " connection(s)");
}

}  // namespace dingtalk_sandbox
