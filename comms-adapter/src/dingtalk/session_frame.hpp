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

// Who acknowledges a robot message: the session at once, or, with the session's number on the
// message's receipt, the consumer once it has stored it.
struct AckRoute {
  Acknowledge when = Acknowledge::OnArrival;
  std::uint64_t session = 0;
};

// Robot text messages go into `shared`'s inbox before the reaction is returned, so a message is
// queued before DingTalk is told it arrived. A robot message acknowledged WhenStored gets no
// acknowledgement here; one with nothing to queue is acknowledged at once either way.
Reaction react_to_text(std::string_view text, Shared& shared, AckRoute route = {});

// The acknowledgement of the robot message frame `frame_id`.
std::string robot_ack(std::string_view frame_id);

}  // namespace comms_adapter::dingtalk
