// A text message from the stream socket: classified, turned into an Inbound when it is a robot
// text (or queued as a tap when it is a card callback), and answered. Whatever it holds, the answer must be one JSON document and an accepted
// message must have an id, the journal's key.

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "comms_adapter/dingtalk/stream.hpp"
#include "comms_adapter/dingtalk/wire.hpp"
#include "fuzz_input.hpp"
#include "session_frame.hpp"

namespace wire = comms_adapter::dingtalk::wire;
using corvel_fuzz::require;

// The session logs what it drops; at millions of inputs that is only noise.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvel_fuzz::as_text(data, size);

  if (auto kind = wire::classify(text)) {
    if (const auto* robot = std::get_if<wire::Robot>(&*kind)) {
      if (auto inbound = wire::to_inbound(robot->message)) {
        require(!inbound->platform_id.empty(), "an inbound message has an id");
      }
    }
  }

  comms_adapter::dingtalk::Shared shared;
  const auto reaction = comms_adapter::dingtalk::react_to_text(text, shared);
  if (reaction.ack) {
    require(nlohmann::json::accept(*reaction.ack), "an acknowledgement is one JSON document");
  }
  require(shared.drain().size() + shared.drain_taps().size() <= 1, "one frame queues at most one message or tap");
  return 0;
}
