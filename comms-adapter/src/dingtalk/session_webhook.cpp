#include "comms_adapter/dingtalk/session_webhook.hpp"

#include "comms_adapter/dingtalk/answers.hpp"
#include "comms_adapter/dingtalk/json_record.hpp"
#include "compact_json.hpp"

#include <algorithm>
#include <cctype>

namespace comms_adapter::dingtalk {
namespace {

bool same_host(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string string_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::expected<SessionWebhook, std::string> SessionWebhook::open(std::string_view url, const Endpoint& base,
                                                                HttpClient client) {
  const std::string refused = "the message's session webhook is not on " + host_header(base) + "; not posting to it";
  auto endpoint = parse_endpoint(url);
  if (!endpoint || endpoint->tls != base.tls || !same_host(endpoint->host, base.host) || endpoint->port != base.port) {
    return std::unexpected(refused);
  }
  const std::string& target = endpoint->target;
  const bool below = target.starts_with(base.target) && target.size() > base.target.size() &&
                     (target[base.target.size()] == '/' || base.target.empty());
  if (!below) return std::unexpected(refused);
  return SessionWebhook(std::move(client), target.substr(base.target.size()));
}

net::awaitable<std::expected<SessionAnswer, Error>> SessionWebhook::post(const RobotMessage& message,
                                                                         const std::vector<std::string>& mentions) const {
  auto body = session_body(message, mentions);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto answer = co_await client_.post(target_, std::move(*body), std::nullopt);
  if (!answer) co_return std::unexpected(Error::transport("session webhook: " + scrub(answer.error())));
  co_return read_session_answer(static_cast<std::uint16_t>(answer->status), answer->body);
}

std::expected<std::string, Error> session_body(const RobotMessage& message, const std::vector<std::string>& mentions) {
  const auto param = json_record::parse(message.param);
  if (!param || !param->is_object()) return std::unexpected(Error::other("a message without its parameters"));
  if (message.key == "sampleText") {
    Json body{{"msgtype", "text"}, {"text", Json{{"content", string_member(*param, "content")}}}};
    if (!mentions.empty()) body["at"] = Json{{"atUserIds", mentions}, {"isAtAll", false}};
    return compact_json(body);
  }
  if (message.key == "sampleMarkdown") {
    return compact_json(Json{{"msgtype", "markdown"},
                             {"markdown", Json{{"title", string_member(*param, "title")},
                                               {"text", string_member(*param, "text")}}}});
  }
  return std::unexpected(Error::unsupported("a session webhook takes text and markdown only, not " + message.key));
}

std::expected<SessionAnswer, Error> read_session_answer(std::uint16_t status, std::string_view body) {
  auto json = json_record::parse(body);
  if (!json || !json->is_object()) {
    return std::unexpected(Error::transport("session webhook answered " + std::to_string(status) + " without JSON"));
  }
  const auto errcode = json->find("errcode");
  const std::int64_t code = errcode != json->end() && errcode->is_number_integer() ? errcode->get<std::int64_t>() : 0;
  if (code == SESSION_EXPIRED) return SessionAnswer::Expired;
  if (code != 0) {
    return std::unexpected(Error::rejected("the session webhook refused the answer (" + std::to_string(code) +
                                           "): " + one_line(string_member(*json, "errmsg"))));
  }
  if (status < 200 || status > 299) return std::unexpected(classify(status, "no code", "session webhook"));
  return SessionAnswer::Delivered;
}

}  // namespace comms_adapter::dingtalk
