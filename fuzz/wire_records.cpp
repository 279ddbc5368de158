// The strict typed-record reader on the records DingTalk sends: the gateway's registration answer,
// a stream frame and a robot message. Each either reads or gives a one-line error. A robot message
// that reads then goes through the content reader of every msgtype, which never fails.

#include "comms_adapter/dingtalk/wire.hpp"
#include "fuzz_input.hpp"

namespace wire = comms_adapter::dingtalk::wire;
using corvel_fuzz::is_one_line;
using corvel_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvel_fuzz::as_text(data, size);

  if (auto gateway = wire::GatewayResponse::parse(text); !gateway) {
    require(is_one_line(gateway.error()), "a gateway answer's error is one line");
  }
  if (auto frame = wire::Frame::parse(text); !frame) {
    require(is_one_line(frame.error()), "a frame's error is one line");
  }
  if (auto robot = wire::RobotMessage::parse(text); !robot) {
    require(is_one_line(robot.error()), "a robot message's error is one line");
  } else if (auto inbound = wire::to_inbound(*robot)) {
    require(!inbound->platform_id.empty(), "a stored message has an id");
    for (const auto& attachment : inbound->attachments) {
      require(!attachment.download_code.empty(), "an attachment has a download code");
    }
  }
  return 0;
}
