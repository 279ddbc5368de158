#pragma once

// DingTalk Stream Mode on the wire: the gateway registration, the frames pushed on the socket, the
// robot-message payload, and the acknowledgement sent back. Pure functions only; the stream session
// does the I/O and decides the order of steps.

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/json_record.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace comms_adapter::dingtalk::wire {

inline constexpr std::string_view STREAM_USER_AGENT = "corvel-dingtalk/0.1.0";
// Robot messages sent to the robot.
inline constexpr std::string_view ROBOT_TOPIC = "/v1.0/im/bot/messages/get";
// Taps on the buttons of cards delivered with callbackType "STREAM".
inline constexpr std::string_view CARD_CALLBACK_TOPIC = "/v1.0/card/instances/callback";

struct Subscription {
  std::string type;
  std::string topic;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

// The body of the gateway registration POST. Holds the client secret: never log it.
struct GatewayRequest {
  std::string client_id;
  std::string client_secret;
  std::vector<Subscription> subscriptions;
  std::string ua;
  std::string local_ip;  // written only when not empty

  // The robot's registration: CALLBACK subscriptions to ROBOT_TOPIC and CARD_CALLBACK_TOPIC, no
  // local IP.
  static GatewayRequest robot(std::string client_id, std::string client_secret);

  // Compact JSON, keys in the gateway's order.
  std::string to_json() const;
};

// A successful registration answer.
struct GatewayResponse {
  std::string endpoint;  // the WebSocket URL to open
  std::string ticket;    // one-time; goes into the URL's "ticket" query parameter

  // A missing or non-string "endpoint" or "ticket" is the JSON reader's error.
  static std::expected<GatewayResponse, std::string> parse(std::string_view text);
};

// One text message received on the socket.
struct Frame {
  std::string type;
  // The frame's string-valued headers; a header of any other JSON type counts as absent.
  std::map<std::string, std::string> headers;
  std::string data;

  static std::expected<Frame, std::string> parse(std::string_view text);
};

struct TextContent {
  std::string content;
  bool is_reply_msg = false;
  json_record::Json replied_msg{};  // the quoted message, as it came (quoted_message.hpp reads it)

  friend bool operator==(const TextContent&, const TextContent&) = default;
};

// The payload of a robot-message frame. Absent strings are "", numbers 0, flags false.
struct RobotMessage {
  std::string msgtype;
  TextContent text;
  std::string msg_id;
  std::int64_t create_at = 0;  // milliseconds since the Unix epoch
  std::string conversation_id;
  std::string conversation_type;  // "2" is a group
  std::string conversation_title;
  std::string sender_id;
  std::string sender_staff_id;
  std::string sender_nick;
  std::string sender_corp_id;
  bool is_admin = false;
  std::string session_webhook;
  std::int64_t session_webhook_expired_time = 0;
  std::string robot_code;
  std::string chatbot_user_id;
  bool is_in_at_list = false;
  // Where every msgtype but "text" keeps what was sent, as it came (robot_content.hpp reads it).
  json_record::Json content{};
  json_record::Json at_users{};  // who a group message mentions, as it came
  std::string original_msg_id;   // the quoted message, when only its id is given
  std::string chatbot_corp_id;   // the organisation of the robot that received it

  static std::expected<RobotMessage, std::string> parse(std::string_view text);

  friend bool operator==(const RobotMessage&, const RobotMessage&) = default;
};

// The data of a card callback frame: who tapped which button of which card. Read strictly: a
// callback without a card, a tapper or an action, or whose "content" is not the JSON text of
// {"cardPrivateData":{"actionIds":[strings],"params":{string: string}}}, is refused.
struct CardCallback {
  std::string out_track_id;
  std::string user_id;
  std::vector<std::string> action_ids;        // at least one
  std::map<std::string, std::string> params;  // what the button sends back

  static std::expected<CardCallback, std::string> parse(std::string_view text);

  friend bool operator==(const CardCallback&, const CardCallback&) = default;
};

// What `classify` makes of a well-formed frame.
struct SystemPing {
  std::string message_id;
  std::string data;  // echoed back unchanged in the acknowledgement
};
struct Disconnect {
  std::string reason;
};
struct Robot {
  std::string message_id;
  RobotMessage message;
};
struct BadRobot {
  std::string message_id;
  std::string error;  // "robot payload: {error}", sent back as the acknowledgement's message
};
struct CardTap {
  std::string message_id;
  CardCallback callback;
};
struct BadCardTap {
  std::string message_id;
  std::string error;  // "card callback: {error}", sent back as the acknowledgement's message
};
struct Unhandled {
  std::string message_id;
  std::string frame_type;
  std::string topic;
};
using FrameKind = std::variant<SystemPing, Disconnect, Robot, BadRobot, CardTap, BadCardTap, Unhandled>;

// Classifies one WebSocket text message; the error "not a stream frame: {error}" when it is not a frame.
std::expected<FrameKind, std::string> classify(std::string_view text);

// The Inbound for a robot message: for msgtype "text", when something is left after trimming white
// space; for any other msgtype, always, with the body and attachments of robot_content.hpp.
// Nothing for a message without a msgtype.
// A message without a msgId gets an id derived from its conversation, sender, time and text (and
// download codes), so two such messages are not taken for duplicates and one delivered twice is
// still stored once.
std::optional<Inbound> to_inbound(const RobotMessage& message);

// The compact JSON acknowledgement of the frame `message_id`.
std::string ack_frame(std::string_view message_id, std::uint16_t code, std::string_view message, std::string_view data);

}  // namespace comms_adapter::dingtalk::wire
