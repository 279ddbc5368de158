// The one-pass stream readers against their reference, the strict record reader: on every input,
// read as a frame and as a robot message payload, both must give the same verdict, and the same
// values when they accept.

#include "comms_adapter/dingtalk/wire.hpp"
#include "frame_reader.hpp"
#include "fuzz_input.hpp"

namespace wire = comms_adapter::dingtalk::wire;
namespace frame_reader = comms_adapter::dingtalk::frame_reader;
using corvel_fuzz::require;

namespace {

void compare_as_frame(std::string_view text) {
  const auto fast = frame_reader::read_frame(text);
  auto reference = wire::Frame::parse(text);
  require(fast.has_value() == reference.has_value(), "the frame readers agree on the verdict");
  if (fast) require(*fast == frame_reader::FrameFields::of(std::move(*reference)), "the frame readers agree on the values");
}

void compare_as_robot_message(std::string_view text) {
  const auto fast = frame_reader::read_robot_message(text);
  const auto reference = wire::RobotMessage::parse(text);
  require(fast.has_value() == reference.has_value(), "the robot message readers agree on the verdict");
  if (fast) require(*fast == *reference, "the robot message readers agree on the values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvel_fuzz::as_text(data, size);
  compare_as_frame(text);
  compare_as_robot_message(text);
  // A frame's payload is where robot messages come from: compare there too, so inputs shaped as
  // frames reach the payload reader with escapes undone.
  if (const auto frame = frame_reader::read_frame(text)) compare_as_robot_message(frame->data);
  return 0;
}
