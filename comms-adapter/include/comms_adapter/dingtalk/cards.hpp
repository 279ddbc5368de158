#pragma once

// DingTalk's AI cards: a card delivered to a person or a group, whose content variable is then
// streamed as the answer is written, and whose status variable says "processing", "typing",
// "finished" or "failed".
//
// Every call is a JSON request with the access token on the OpenAPI base, through the same client
// as the robot's sends. The app needs the Card.Instance.Write and Card.Streaming.Write permissions;
// without them DingTalk answers 403, as it does when it throttles the app (a "QpsLimit" code).

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/api.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace comms_adapter::dingtalk {

inline constexpr std::string_view CARD_DELIVER_PATH = "/v1.0/card/instances/createAndDeliver";
inline constexpr std::string_view CARD_UPDATE_PATH = "/v1.0/card/instances";
inline constexpr std::string_view CARD_STREAMING_PATH = "/v1.0/card/streaming";

inline constexpr std::string_view CARD_TEMPLATE_VARIABLE = "CORVEL_DINGTALK_CARD_TEMPLATE";
inline constexpr std::string_view CARD_CONTENT_KEY_VARIABLE = "CORVEL_DINGTALK_CARD_CONTENT_KEY";
inline constexpr std::string_view CARD_STATUS_KEY_VARIABLE = "CORVEL_DINGTALK_CARD_STATUS_KEY";
inline constexpr std::string_view CARD_STATUS_VALUES_VARIABLE = "CORVEL_DINGTALK_CARD_STATUS_VALUES";

// The values of the status variable. DingTalk's documentation does not list them; the defaults are
// what DingTalk's public AI-card template is reported to use, and CORVEL_DINGTALK_CARD_STATUS_VALUES
// ("processing,typing,finished,failed") replaces them for a template that uses others.
struct CardStatuses {
  std::string processing = "1";
  std::string typing = "2";
  std::string finished = "3";
  std::string failed = "5";
};

// The template a streamed answer goes into, and the names of its variables.
struct CardTemplate {
  std::string id;
  std::string content_key = "msgContent";  // the public AI-card template's names
  std::string status_key = "flowStatus";
  CardStatuses statuses;

  // From the environment: nothing when CORVEL_DINGTALK_CARD_TEMPLATE is unset or empty. Error: a
  // status list that is not four non-empty values, naming the variable.
  static std::expected<std::optional<CardTemplate>, std::string> from_environment();
};

// A fresh card id: "corvel-" and 32 random hexadecimal digits.
std::string new_out_track_id();
// Whether `id` has the form new_out_track_id gives.
bool is_out_track_id(std::string_view id);

// A card's variables, in the order written.
using CardVariables = std::vector<std::pair<std::string, std::string>>;

// The body of createAndDeliver for a card of template `template_id` with `variables` to `to` (a
// group when `to.is_group`), showing `preview` in the chat list, its taps sent over Stream Mode.
std::string card_delivery_body(std::string_view template_id, const CardVariables& variables, const Address& to,
                               std::string_view robot_code, std::string_view out_track_id, std::string_view preview);
// The same for an answer card of `card`: an empty content and the processing status.
std::string card_delivery_body(const CardTemplate& card, const Address& to, std::string_view robot_code,
                               std::string_view out_track_id, std::string_view preview);

// One streaming call: the whole text so far (`isFull`), and whether it is the last.
enum class StreamEnd { Open, Finalize };
std::string card_streaming_body(std::string_view out_track_id, std::string_view guid, std::string_view key,
                                std::string_view content, StreamEnd end);

// An update of one card variable, leaving the others as they are.
std::string card_variable_body(std::string_view out_track_id, std::string_view key, std::string_view value);

// Whether a failed OpenAPI call was DingTalk throttling the app (a 403 with a "QpsLimit" code, or
// a 429), as `Api` reports it.
bool is_throttled(const Error& error);

// A card call that failed. The error names the step ("delivering the card: …"); `throttled` says
// that the same call may succeed later.
struct CardCallFailure {
  Error error;
  bool throttled = false;
};
using CardCall = std::expected<void, CardCallFailure>;

// Creates the card and delivers it.
net::awaitable<CardCall> deliver_card(Api& api, const CardTemplate& card, const Address& to,
                                      std::string out_track_id, std::string preview);
// Creates and delivers a card of any template with the given variables.
net::awaitable<CardCall> deliver_template_card(Api& api, std::string template_id, CardVariables variables,
                                               Address to, std::string out_track_id, std::string preview);
// Sets one variable of a card, leaving the others; `step` names the call in its error.
net::awaitable<CardCall> set_card_variable(Api& api, std::string out_track_id, std::string key, std::string value,
                                           std::string step);
// Streams `content` as the card's whole content variable, with a fresh guid.
net::awaitable<CardCall> stream_card(Api& api, const CardTemplate& card, std::string out_track_id,
                                     std::string content, StreamEnd end);
// Sets the card's status variable to `value`.
net::awaitable<CardCall> set_card_status(Api& api, const CardTemplate& card, std::string out_track_id,
                                         std::string value);

}  // namespace comms_adapter::dingtalk
