#include "session_frame.hpp"

#include "comms_adapter/dingtalk/wire.hpp"
#include "stream_log.hpp"

#include <type_traits>
#include <variant>

namespace comms_adapter::dingtalk {
namespace {

constexpr std::uint16_t ACK_OK = 200;
constexpr std::uint16_t ACK_NO_HANDLER = 404;
constexpr std::uint16_t ACK_UNPARSEABLE = 500;

Reaction react(const wire::FrameKind& kind, Shared& shared, const AckRoute& route) {
  return std::visit(
      [&shared, &route](const auto& frame) -> Reaction {
        using Kind = std::decay_t<decltype(frame)>;
        if constexpr (std::is_same_v<Kind, wire::SystemPing>) {
          return {wire::ack_frame(frame.message_id, ACK_OK, "OK", frame.data), "pong"};
        } else if constexpr (std::is_same_v<Kind, wire::Disconnect>) {
          stream_log().info("server rotated the connection: {}", frame.reason);
          return {std::nullopt, {}, true};
        } else if constexpr (std::is_same_v<Kind, wire::Robot>) {
          // Not a text, or only white space: nothing to queue, but DingTalk still gets its answer.
          auto inbound = wire::to_inbound(frame.message);
          if (inbound && route.when == Acknowledge::WhenStored) {
            shared.push(std::move(*inbound), Receipt{route.session, frame.message_id});
            return {};
          }
          if (inbound) shared.push(std::move(*inbound));
          return {robot_ack(frame.message_id), "robot ack"};
        } else if constexpr (std::is_same_v<Kind, wire::CardTap>) {
          if (route.when == Acknowledge::WhenStored) {
            shared.push_tap(frame.callback, Receipt{route.session, frame.message_id});
            return {};
          }
          shared.push_tap(frame.callback);
          return {robot_ack(frame.message_id), "card callback ack"};
        } else if constexpr (std::is_same_v<Kind, wire::BadCardTap>) {
          // Acknowledged all the same, so that DingTalk does not push it again.
          stream_log().warn("refused a card callback ({}) \u2014 acked 500", frame.error);
          return {wire::ack_frame(frame.message_id, ACK_UNPARSEABLE, frame.error, ""), "error ack"};
        } else if constexpr (std::is_same_v<Kind, wire::BadRobot>) {
          stream_log().warn("unparseable robot payload ({}) \u2014 acked 500", frame.error);
          return {wire::ack_frame(frame.message_id, ACK_UNPARSEABLE, frame.error, ""), "error ack"};
        } else {
          static_assert(std::is_same_v<Kind, wire::Unhandled>);
          stream_log().warn("unsubscribed frame {}/{} \u2014 acked 404", frame.frame_type, frame.topic);
          return {wire::ack_frame(frame.message_id, ACK_NO_HANDLER, "no handler for this topic", ""), "404 ack"};
        }
      },
      kind);
}

}  // namespace

std::string robot_ack(std::string_view frame_id) { return wire::ack_frame(frame_id, ACK_OK, "OK", ""); }

Reaction react_to_text(std::string_view text, Shared& shared, AckRoute route) {
  auto kind = wire::classify(text);
  if (!kind) {
    stream_log().warn("dropped a non-frame from the socket: {}", kind.error());
    return {};
  }
  return react(*kind, shared, route);
}

}  // namespace comms_adapter::dingtalk
