#include "comms_adapter/dingtalk/session_webhook.hpp"

#include "comms_adapter/dingtalk/answers.hpp"
#include "comms_adapter/dingtalk/json_record.hpp"
#include "ascii.hpp"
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

bool is_unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// One segment with its escapes decoded where that is safe; none for an encoded "/" or "\", or an
// escape cut short (the configured base's path is not checked as a request target).
std::optional<std::string> decoded_segment(std::string_view segment) {
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      decoded += segment[i];
      continue;
    }
    const auto escaped = escaped_byte(segment, i);
    if (!escaped) return std::nullopt;
    const auto byte = static_cast<char>(*escaped);
    if (byte == '/' || byte == '\\') return std::nullopt;
    if (is_unreserved(byte)) {
      decoded += byte;
    } else {
      decoded += '%';
      decoded += static_cast<char>(std::toupper(static_cast<unsigned char>(segment[i + 1])));
      decoded += static_cast<char>(std::toupper(static_cast<unsigned char>(segment[i + 2])));
    }
    i += 2;
  }
  return decoded;
}

}  // namespace

std::optional<std::vector<std::string>> normalised_path(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.starts_with('/')) return std::nullopt;
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    auto segment = decoded_segment(path.substr(start, end - start));
    if (!segment || segment->empty()) return std::nullopt;
    if (*segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (*segment != ".") {
      segments.push_back(std::move(*segment));
    }
    start = end + 1;
  }
  return segments;
}

std::expected<SessionWebhook, std::string> SessionWebhook::open(std::string_view url, const Endpoint& base,
                                                                HttpClient client) {
  const std::string refused = "the message's session webhook is not on " + host_header(base) + "; not posting to it";
  auto endpoint = parse_endpoint(url);
  if (!endpoint || endpoint->tls != base.tls || !same_host(endpoint->host, base.host) || endpoint->port != base.port) {
    return std::unexpected(refused);
  }
  if (!is_request_target(endpoint->target)) {
    return std::unexpected("the message's session webhook is not a well-formed URL; not posting to it");
  }
  const std::string_view target = endpoint->target;
  const std::size_t query = std::min(target.find('?'), target.size());
  const auto path = normalised_path(target.substr(0, query));
  const auto base_path = base.target.empty() ? std::optional(std::vector<std::string>()) : normalised_path(base.target);
  const bool below = path && base_path && path->size() > base_path->size() &&
                     std::equal(base_path->begin(), base_path->end(), path->begin());
  if (!below) return std::unexpected(refused);
  std::string below_base;
  for (auto segment = path->begin() + static_cast<std::ptrdiff_t>(base_path->size()); segment != path->end(); ++segment) {
    below_base.append("/").append(*segment);
  }
  return SessionWebhook(std::move(client), below_base.append(target.substr(query)));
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
