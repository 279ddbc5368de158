#pragma once

// The one-pass reader of what arrives on the stream socket: a frame and the robot message in its
// "data", read straight into typed fields with no JSON tree in between, because every message the
// robot receives passes here.
//
// Each reader accepts exactly the texts its reference accepts (wire::Frame::parse,
// wire::RobotMessage::parse, both on json_record) and then yields the same values; it answers
// only "accepted" or "refused". A caller that needs to say why a text was refused asks the
// reference, which remains the source of every error text.

#include "comms_adapter/dingtalk/wire.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace comms_adapter::dingtalk::frame_reader {

// What classifying a frame needs of it; a header that is absent or not a string is "".
struct FrameFields {
  std::string type;
  std::string message_id;
  std::string topic;
  std::string data;

  // The same fields of a frame the reference read.
  static FrameFields of(wire::Frame frame);

  friend bool operator==(const FrameFields&, const FrameFields&) = default;
};

// nullopt when wire::Frame::parse refuses `text`.
std::optional<FrameFields> read_frame(std::string_view text);

// nullopt when wire::RobotMessage::parse refuses `text`.
std::optional<wire::RobotMessage> read_robot_message(std::string_view text);

}  // namespace comms_adapter::dingtalk::frame_reader
