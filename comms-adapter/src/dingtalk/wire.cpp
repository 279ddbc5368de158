#include "comms_adapter/dingtalk/wire.hpp"

#include "comms_adapter/dingtalk/json_record.hpp"
#include "comms_adapter/dingtalk/robot_content.hpp"
#include "compact_json.hpp"
#include "frame_reader.hpp"
#include "quoted_message.hpp"
#include "white_space.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace comms_adapter::dingtalk::wire {

using json_record::Fields;
using json_record::Json;

namespace {

constexpr std::string_view NO_REASON = "no reason given";

// SHA-256 over length-prefixed fields, so no two different field lists hash the same bytes.
std::string derived_message_id(const RobotMessage& message, std::string_view sender, std::string_view text) {
  const std::string created = std::to_string(message.create_at);
  std::string input;
  // The length prefix keeps field borders apart: "ab" and "c" give "2:ab1:c", while "a" and "bc"
  // give "1:a2:bc". The order of the fields is part of the id, so changing it changes the id of
  // the same message when it arrives again.
  for (const std::string_view field : {std::string_view(message.conversation_id), sender, std::string_view(created), text}) {
    input += std::to_string(field.size());
    input += ':';
    input += field;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &digest_size, EVP_sha256(), nullptr);
  constexpr std::string_view HEX = "0123456789abcdef";
  std::string id = "derived-";
  // 128 bits tell messages apart as well as the full digest does.
  for (unsigned int i = 0; i < 16 && i < digest_size; ++i) {
    // High half first: the byte 0x3F adds "3" and then "f". Sixteen bytes make 32 digits after the
    // prefix.
    id += HEX[digest[i] >> 4];
    id += HEX[digest[i] & 0x0F];
  }
  return id;
}

// Data that is not JSON, is not an object or has no string under "reason" gives NO_REASON, so a
// malformed disconnect is still a disconnect. An empty reason string is passed on as it is.
std::string disconnect_reason(std::string_view data) {
  const auto value = json_record::parse(data);
  if (!value || !value->is_object()) return std::string(NO_REASON);
  const auto reason = value->find("reason");
  if (reason == value->end() || !reason->is_string()) return std::string(NO_REASON);
  return reason->get<std::string>();
}

// The one-pass reader takes exactly what the record reader takes, with the same values; the
// record reader, the reference, reads again what it refuses, for the error text.
std::expected<frame_reader::FrameFields, std::string> read_frame(std::string_view text) {
  if (auto frame = frame_reader::read_frame(text)) return std::move(*frame);
  auto frame = Frame::parse(text);
  if (!frame) return std::unexpected(std::move(frame.error()));
  // Reached when the record reader takes a text that the one-pass reader refused; its frame is
  // converted, so the record reader has the last word.
  return frame_reader::FrameFields::of(std::move(*frame));
}

std::expected<RobotMessage, std::string> read_robot_message(std::string_view text) {
  if (auto message = frame_reader::read_robot_message(text)) return std::move(*message);
  return RobotMessage::parse(text);
}

}  // namespace

// Frame headers may hold values of any JSON type; only the strings are kept.
struct StringHeaders {
  std::map<std::string, std::string> values;
};

static std::expected<void, std::string> decode(const Json& value, StringHeaders& out) {
  if (!value.is_object()) return std::unexpected(json_record::type_error(value, "a map"));
  for (const auto& [key, header] : value.items()) {
    // A header of another type is left out without failing the frame.
    if (header.is_string()) out.values.emplace(key, header.get<std::string>());
  }
  return {};
}

static std::expected<void, std::string> decode(const Json& value, GatewayResponse& out) {
  // The session joins the endpoint and the ticket into the socket's URL, so an answer lacking
  // either is of no use.
  return Fields(value, "a gateway answer").required("endpoint", out.endpoint).required("ticket", out.ticket).finish();
}

static std::expected<void, std::string> decode(const Json& value, Frame& out) {
  // Headers are read into this wrapper so that its lenient overload decodes them; the plain map
  // moves into the frame after finish has run.
  StringHeaders headers;
  auto read = Fields(value, "a frame")
                  .optional("type", out.type)
                  .optional("headers", headers)
                  .optional("data", out.data)
                  .finish();
  out.headers = std::move(headers.values);
  return read;
}

static std::expected<void, std::string> decode(const Json& value, TextContent& out) {
  return Fields(value, "a text content")
      .optional("content", out.content)
      .optional("isReplyMsg", out.is_reply_msg)
      .optional("repliedMsg", out.replied_msg)
      .finish();
}

static std::expected<void, std::string> decode(const Json& value, RobotMessage& out) {
  return Fields(value, "a robot message")
      .optional("msgtype", out.msgtype)
      .optional("text", out.text)
      .optional("msgId", out.msg_id)
      .optional("createAt", out.create_at)
      .optional("conversationId", out.conversation_id)
      .optional("conversationType", out.conversation_type)
      .optional("conversationTitle", out.conversation_title)
      .optional("senderId", out.sender_id)
      .optional("senderStaffId", out.sender_staff_id)
      .optional("senderNick", out.sender_nick)
      .optional("senderCorpId", out.sender_corp_id)
      .optional("isAdmin", out.is_admin)
      .optional("sessionWebhook", out.session_webhook)
      .optional("sessionWebhookExpiredTime", out.session_webhook_expired_time)
      .optional("robotCode", out.robot_code)
      .optional("chatbotUserId", out.chatbot_user_id)
      .optional("isInAtList", out.is_in_at_list)
      .optional("content", out.content)
      .optional("atUsers", out.at_users)
      .optional("originalMsgId", out.original_msg_id)
      .optional("chatbotCorpId", out.chatbot_corp_id)
      .finish();
}

// The parameters a card's button sends back: strings only.
struct CardParams {
  std::map<std::string, std::string> values;
};

static std::expected<void, std::string> decode(const Json& value, CardParams& out) {
  if (!value.is_object()) return std::unexpected(json_record::type_error(value, "a map"));
  for (const auto& [key, param] : value.items()) {
    if (!param.is_string()) return std::unexpected("params." + key + ": " + json_record::type_error(param, "a string"));
    out.values.emplace(key, param.get<std::string>());
  }
  return {};
}

struct CardPrivateData {
  std::vector<std::string> action_ids;
  CardParams params;
};

static std::expected<void, std::string> decode(const Json& value, CardPrivateData& out) {
  return Fields(value, "card private data").required("actionIds", out.action_ids).optional("params", out.params).finish();
}

struct CardContent {
  CardPrivateData private_data;
};

static std::expected<void, std::string> decode(const Json& value, CardContent& out) {
  return Fields(value, "a card callback content").required("cardPrivateData", out.private_data).finish();
}

// The callback's own keys; "content" is JSON text, read on its own.
struct CardCallbackFields {
  std::string out_track_id;
  std::string user_id;
  std::string content;
};

static std::expected<void, std::string> decode(const Json& value, CardCallbackFields& out) {
  return Fields(value, "a card callback")
      .required("outTrackId", out.out_track_id)
      .required("userId", out.user_id)
      .required("content", out.content)
      .finish();
}

GatewayRequest GatewayRequest::robot(std::string client_id, std::string client_secret) {
  return GatewayRequest{
      .client_id = std::move(client_id),
      .client_secret = std::move(client_secret),
      .subscriptions = {Subscription{.type = "CALLBACK", .topic = std::string(ROBOT_TOPIC)},
                        Subscription{.type = "CALLBACK", .topic = std::string(CARD_CALLBACK_TOPIC)}},
      .ua = std::string(STREAM_USER_AGENT),
      .local_ip = {},
  };
}

std::string GatewayRequest::to_json() const {
  Json subscription_list = Json::array();
  for (const auto& subscription : subscriptions) {
    subscription_list.push_back(Json{{"type", subscription.type}, {"topic", subscription.topic}});
  }
  Json body = {
      {"clientId", client_id},
      {"clientSecret", client_secret},
      {"subscriptions", std::move(subscription_list)},
      {"ua", ua},
  };
  if (!local_ip.empty()) body["localIp"] = local_ip;
  return compact_json(body);
}

std::expected<GatewayResponse, std::string> GatewayResponse::parse(std::string_view text) {
  return json_record::parse_record<GatewayResponse>(text);
}

std::expected<Frame, std::string> Frame::parse(std::string_view text) {
  return json_record::parse_record<Frame>(text);
}

std::expected<RobotMessage, std::string> RobotMessage::parse(std::string_view text) {
  return json_record::parse_record<RobotMessage>(text);
}

std::expected<CardCallback, std::string> CardCallback::parse(std::string_view text) {
  auto fields = json_record::parse_record<CardCallbackFields>(text);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (fields->out_track_id.empty()) return std::unexpected("outTrackId is empty");
  if (fields->user_id.empty()) return std::unexpected("userId is empty");
  auto content = json_record::parse_record<CardContent>(fields->content);
  if (!content) return std::unexpected("content: " + content.error());
  auto& private_data = content->private_data;
  if (private_data.action_ids.empty()) return std::unexpected("content: cardPrivateData.actionIds is empty");
  return CardCallback{
      .out_track_id = std::move(fields->out_track_id),
      .user_id = std::move(fields->user_id),
      .action_ids = std::move(private_data.action_ids),
      .params = std::move(private_data.params.values),
  };
}

std::expected<FrameKind, std::string> classify(std::string_view text) {
  auto frame = read_frame(text);
  if (!frame) return std::unexpected("not a stream frame: " + frame.error());

  if (frame->type == "SYSTEM") {
    if (frame->topic == "ping") return SystemPing{.message_id = std::move(frame->message_id), .data = std::move(frame->data)};
    if (frame->topic == "disconnect") return Disconnect{.reason = disconnect_reason(frame->data)};
  } else if (frame->type == "CALLBACK" && frame->topic == ROBOT_TOPIC) {
    auto message = read_robot_message(frame->data);
    if (!message) return BadRobot{.message_id = std::move(frame->message_id), .error = "robot payload: " + message.error()};
    return Robot{.message_id = std::move(frame->message_id), .message = std::move(*message)};
  } else if (frame->type == "CALLBACK" && frame->topic == CARD_CALLBACK_TOPIC) {
    auto callback = CardCallback::parse(frame->data);
    if (!callback) return BadCardTap{.message_id = std::move(frame->message_id), .error = "card callback: " + callback.error()};
    return CardTap{.message_id = std::move(frame->message_id), .callback = std::move(*callback)};
  }
  return Unhandled{
      .message_id = std::move(frame->message_id), .frame_type = std::move(frame->type), .topic = std::move(frame->topic)};
}

std::optional<Inbound> to_inbound(const RobotMessage& message) {
  if (message.msgtype.empty()) return std::nullopt;
  RobotContent content;
  // What tells two messages without a msgId apart.
  std::string identity;
  if (message.msgtype == "text") {
    content.body = trim_white_space(message.text.content);
    if (content.body.empty()) return std::nullopt;
    identity = content.body;
  } else {
    content = read_content(message.msgtype, message.content);
    identity = content.body;
    for (const auto& attachment : content.attachments) identity += "\n" + attachment.download_code;
  }

  const std::string& sender = message.sender_staff_id.empty() ? message.sender_id : message.sender_staff_id;
  const bool is_group = message.conversation_type == "2";
  Address from{
      .id = is_group ? message.conversation_id + ":" + sender : sender,
      .display = message.sender_nick.empty() ? std::nullopt : std::optional<std::string>(message.sender_nick),
      .is_group = is_group,
  };
  return Inbound{
      .body = Text{std::move(content.body)},
      .from = std::move(from),
      .platform_id = message.msg_id.empty() ? derived_message_id(message, sender, identity) : message.msg_id,
      .at = message.create_at / 1000,
      .from_me = false,
      .attachments = std::move(content.attachments),
      .reply_to = read_quote(message),
      .mentions = read_mentions(message),
      .reply_route = read_reply_route(message),
      .sender_organisation = message.sender_corp_id,
      .robot_organisation = message.chatbot_corp_id,
      .conversation = message.conversation_id.empty() ? std::nullopt : std::optional<std::string>(message.conversation_id),
  };
}

std::string ack_frame(std::string_view message_id, std::uint16_t code, std::string_view message, std::string_view data) {
  // Every frame is acknowledged, nearly always with texts that need no escaping; those are written
  // as they are, byte for byte what the JSON writer makes of them, without building its tree.
  const auto plain = [](std::string_view text) {
    // Bytes of multi-byte UTF-8 characters fail this test whether char is signed (they are
    // negative) or unsigned (they are above 0x7E), as do control characters and DEL. An empty text
    // passes.
    return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
  };
  if (plain(message_id) && plain(message) && plain(data)) {
    std::string ack;
    // The fixed text and a three-digit code come to 95 bytes, so one allocation is enough; a
    // longer code merely lets the string grow.
    ack.reserve(96 + message_id.size() + message.size() + data.size());
    // The keys and their order must stay the same as in the tree below, or the two paths would
    // give different bytes. A data text of {} is written here, while {"a":1} holds quotes and
    // takes the tree, which escapes them.
    ack.append(R"({"code":)").append(std::to_string(code));
    ack.append(R"(,"headers":{"contentType":"application/json","messageId":")").append(message_id);
    ack.append(R"("},"message":")").append(message).append(R"(","data":")").append(data).append(R"("})");
    return ack;
  }
  return compact_json(Json{
      {"code", code},
      {"headers", Json{{"contentType", "application/json"}, {"messageId", message_id}}},
      {"message", message},
      {"data", data},
  });
}

}  // namespace comms_adapter::dingtalk::wire
