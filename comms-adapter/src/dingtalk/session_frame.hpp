#pragma once

// What the stream session does with one text message from the socket, apart from the socket
// traffic itself: classify it, log it, queue a robot text, and say what goes back.

#include "comms_adapter/dingtalk/stream.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace comms_adapter::dingtalk {

struct Reaction {
  // The acknowledgement to send, flushed before the next message is read; none for a text that is
  // not a frame, and for a disconnect.
  std::optional<std::string> ack;
  // Names the acknowledgement in the session's ending when it cannot be sent ("robot ack").
  std::string_view failure;
  // The gateway asked for a new connection: the session ends, successfully.
  bool rotate = false;
};

// Robot text messages go into `shared`'s inbox before the reaction is returned, so a message is
// queued before DingTalk is told it arrived.
Reaction react_to_text(std::string_view text, Shared& shared);

}  // namespace comms_adapter::dingtalk
