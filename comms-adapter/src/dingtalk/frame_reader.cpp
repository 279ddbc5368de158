#include "frame_reader.hpp"

#include "json_scanner.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace comms_adapter::dingtalk::frame_reader {

namespace {

using json_scanner::JsonScanner;
using json_scanner::Number;

// Every record's keys are listed in the order of its array form, which is the order wire.cpp
// reads them in.
constexpr std::array<std::string_view, 3> FRAME_KEYS = {"type", "headers", "data"};
constexpr std::array<std::string_view, 2> HEADER_KEYS = {"messageId", "topic"};
constexpr std::array<std::string_view, 3> TEXT_CONTENT_KEYS = {"content", "isReplyMsg", "repliedMsg"};

// One record, as an object (unknown keys skipped) or as an array of values in key order.
// `read_field(index)` reads the value of keys[index], the scanner at it.
template <std::size_t N, class ReadField>
bool read_record(JsonScanner& scanner, const std::array<std::string_view, N>& keys, ReadField&& read_field) {
  const char open = scanner.peek();
  if (open != '[' && open != '{') return false;
  scanner.advance();
  if (!scanner.enter()) return false;
  const auto closed = [&scanner] {
    scanner.advance();
    scanner.leave();
    return true;
  };
  if (open == '[') {
    if (scanner.peek() == ']') return closed();
    for (std::size_t index = 0; index < N; ++index) {
      if (!read_field(index)) return false;
      const char next = scanner.peek();
      if (next == ']') return closed();
      if (next != ',') return false;
      scanner.advance();
    }
    return false;  // more values than keys
  }

  const std::size_t opened = scanner.open_object();
  if (scanner.peek() == '}') return closed();
  while (true) {
    std::string_view key;
    if (scanner.peek() != '"' || !scanner.read_key(key) || scanner.peek() != ':') return false;
    scanner.advance();
    const auto known = std::ranges::find(keys, key);
    const bool read = known == keys.end() ? scanner.skip_value() : read_field(static_cast<std::size_t>(known - keys.begin()));
    if (!read) return false;
    const char next = scanner.peek();
    if (next == '}') return closed() && scanner.close_object(opened);
    if (next != ',') return false;
    scanner.advance();
  }
}

bool read_string(JsonScanner& scanner, std::string& out) {
  if (scanner.peek() != '"') return false;
  out.clear();
  return scanner.read_string(&out);
}

// An integer in int64's range; nlohmann keeps non-negative integers as unsigned.
bool read_int64(JsonScanner& scanner, std::int64_t& out) {
  const char first = scanner.peek();
  if (first != '-' && (first < '0' || first > '9')) return false;
  Number number;
  if (!scanner.read_number(number)) return false;
  if (number.kind == Number::Kind::Signed) {
    out = number.signed_value;
    return true;
  }
  if (number.kind == Number::Kind::Unsigned &&
      number.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(number.unsigned_value);
    return true;
  }
  return false;
}

bool read_bool(JsonScanner& scanner, bool& out) {
  const char first = scanner.peek();
  return (first == 't' || first == 'f') && scanner.read_bool(out);
}

// Any value: the scanner checks it, then nlohmann builds just that span, which holds no
// duplicate keys and nothing nlohmann would read differently on its own.
bool read_any(JsonScanner& scanner, json_record::Json& out) {
  scanner.peek();
  const std::size_t begin = scanner.position();
  if (!scanner.skip_value()) return false;
  const std::string_view value = scanner.text().substr(begin, scanner.position() - begin);
  try {
    out = json_record::Json::parse(value.begin(), value.end());
  } catch (const json_record::Json::exception&) {
    return false;
  }
  return true;
}

// Only string headers are kept; any other must be a map, whose values are checked and skipped.
bool read_headers(JsonScanner& scanner, FrameFields& frame) {
  if (scanner.peek() != '{') return false;
  return read_record(scanner, HEADER_KEYS, [&](std::size_t index) {
    if (scanner.peek() != '"') return scanner.skip_value();
    return read_string(scanner, index == 0 ? frame.message_id : frame.topic);
  });
}

bool read_text_content(JsonScanner& scanner, wire::TextContent& out) {
  return read_record(scanner, TEXT_CONTENT_KEYS, [&](std::size_t index) {
    if (index == 0) return read_string(scanner, out.content);
    if (index == 1) return read_bool(scanner, out.is_reply_msg);
    return read_any(scanner, out.replied_msg);
  });
}

using RobotMessage = wire::RobotMessage;

// The robot message's keys, each with the reader of its value.
struct RobotField {
  std::string_view key;
  bool (*read)(JsonScanner&, RobotMessage&);
};
constexpr std::array<RobotField, 21> ROBOT_FIELDS = {{
    {"msgtype", [](JsonScanner& s, RobotMessage& m) { return read_string(s, m.msgtype); }},
    {"text", [](JsonScanner& s, RobotMessage& m) { return read_text_content(s, m.text); }},
    {"msgId", [](JsonScanner& s, RobotMessage& m) { return read_string(s, m.msg_id); }},
    {"createAt", [](JsonScanner& s, RobotMessage& m) { return read_int64(s, m.create_at); }},
    {"conversationId", [](JsonScanner& s, RobotMessage& m) { return read_string(s, m.conversation_id); }},
    {"conversationType", [](JsonScanner& s, RobotMessage& m) { return read_string(s, m.conversation_type); }},
    {"conversationTitle", [](JsonScanner& s, RobotMessage& m) { return read_string(s, m.conversation_title); }},
    {"senderId", [](JsonScanner& s, RobotMessage& m) { return read_string(s, m.sender_id); }},
    {"senderStaffId", [](JsonScanner& s, RobotMessage& m) { return read_string(s, m.sender_staff_id); }},
    {"senderNick", [](JsonScanner& s, RobotMessage& m) { return read_string(s, m.sender_nick); }},
    {"senderCorpId", [](JsonScanner& s, RobotMessage& m) { return read_string(s, m.sender_corp_id); }},
    {"isAdmin", [](JsonScanner& s, RobotMessage& m) { return read_bool(s, m.is_admin); }},
    {"sessionWebhook", [](JsonScanner& s, RobotMessage& m) { return read_string(s, m.session_webhook); }},
    {"sessionWebhookExpiredTime",
     [](JsonScanner& s, RobotMessage& m) { return read_int64(s, m.session_webhook_expired_time); }},
    {"robotCode", [](JsonScanner& s, RobotMessage& m) { return read_string(s, m.robot_code); }},
    {"chatbotUserId", [](JsonScanner& s, RobotMessage& m) { return read_string(s, m.chatbot_user_id); }},
    {"isInAtList", [](JsonScanner& s, RobotMessage& m) { return read_bool(s, m.is_in_at_list); }},
    {"content", [](JsonScanner& s, RobotMessage& m) { return read_any(s, m.content); }},
    {"atUsers", [](JsonScanner& s, RobotMessage& m) { return read_any(s, m.at_users); }},
    {"originalMsgId", [](JsonScanner& s, RobotMessage& m) { return read_string(s, m.original_msg_id); }},
    {"chatbotCorpId", [](JsonScanner& s, RobotMessage& m) { return read_string(s, m.chatbot_corp_id); }},
}};
constexpr auto ROBOT_KEYS = [] {
  std::array<std::string_view, ROBOT_FIELDS.size()> keys;
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = ROBOT_FIELDS[i].key;
  return keys;
}();

}  // namespace

FrameFields FrameFields::of(wire::Frame frame) {
  const auto header = [&](const std::string& key) {
    const auto found = frame.headers.find(key);
    return found == frame.headers.end() ? std::string() : found->second;
  };
  return FrameFields{
      .type = std::move(frame.type),
      .message_id = header("messageId"),
      .topic = header("topic"),
      .data = std::move(frame.data),
  };
}

std::optional<FrameFields> read_frame(std::string_view text) {
  JsonScanner scanner(text);
  FrameFields frame;
  const auto read_field = [&](std::size_t key) {
    if (key == 0) return read_string(scanner, frame.type);
    if (key == 1) return read_headers(scanner, frame);
    // The payload is nearly the whole frame; one allocation holds it.
    frame.data.reserve(text.size() - scanner.position());
    return read_string(scanner, frame.data);
  };
  if (!scanner.start() || !read_record(scanner, FRAME_KEYS, read_field) || !scanner.at_end()) return std::nullopt;
  return frame;
}

std::optional<wire::RobotMessage> read_robot_message(std::string_view text) {
  JsonScanner scanner(text);
  wire::RobotMessage message;
  const auto read_field = [&](std::size_t key) { return ROBOT_FIELDS[key].read(scanner, message); };
  if (!scanner.start() || !read_record(scanner, ROBOT_KEYS, read_field) || !scanner.at_end()) return std::nullopt;
  return message;
}

}  // namespace comms_adapter::dingtalk::frame_reader
