#pragma once

// Answering a received message in its own conversation through the message's session webhook:
// a URL that DingTalk hands out with each robot message, valid for about 90 minutes, that takes a
// message body without an access token. The URL comes off the wire and carries a session token,
// so it is used only when it points at DingTalk's older host (CORVEL_DINGTALK_OAPI_BASE), through
// the same client, proxies and bounds as every other request, and it never appears in any text.

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/endpoint.hpp"
#include "comms_adapter/dingtalk/http_client.hpp"
#include "comms_adapter/dingtalk/robot_message.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace comms_adapter::dingtalk {

// DingTalk's answer for a session whose time is up.
inline constexpr std::int64_t SESSION_EXPIRED = 300001;

enum class SessionAnswer { Delivered, Expired };

class SessionWebhook {
 public:
  // The webhook `url` below `base`: the same scheme, host and port, under the base's path, whole
  // segment by whole segment of its normalised path (normalised_path), which is also the path
  // posted to. Any other URL, and one a request cannot carry (is_request_target), is refused with
  // a text that does not repeat it.
  static std::expected<SessionWebhook, std::string> open(std::string_view url, const Endpoint& base,
                                                         HttpClient client);

  // Posts `message` (a text or a markdown message) to the session; a text mentions `mentions`,
  // whose "@{id}" the text must already contain for DingTalk to show them. Expired when DingTalk
  // says the session's time is up; any other refusal is an error.
  net::awaitable<std::expected<SessionAnswer, Error>> post(const RobotMessage& message,
                                                           const std::vector<std::string>& mentions) const;

  // What is posted to: the path (normalised) and query below the base.
  const std::string& target() const { return target_; }

 private:
  SessionWebhook(HttpClient client, std::string target) : client_(std::move(client)), target_(std::move(target)) {}

  HttpClient client_;
  std::string target_;  // path and query below the base
};

// The segments of `path` (a request target's path, starting with "/") as a server resolves them:
// escapes of unreserved characters decoded ("%2e" is "."), the other escapes in upper case, dot
// segments removed as RFC 3986 (5.2.4) does. None when the path holds an encoded "/" or "\" or an
// empty segment ("//", a trailing "/"), which servers read in more than one way.
std::optional<std::vector<std::string>> normalised_path(std::string_view path);

// The body a session webhook takes for `message`: {"msgtype":"text","text":{"content"},"at":…}
// or {"msgtype":"markdown","markdown":{"title","text"}}; other messages are Unsupported.
std::expected<std::string, Error> session_body(const RobotMessage& message, const std::vector<std::string>& mentions);

// A session webhook's answer: errcode 0 delivered, SESSION_EXPIRED expired, anything else refused.
std::expected<SessionAnswer, Error> read_session_answer(std::uint16_t status, std::string_view body);

}  // namespace comms_adapter::dingtalk
