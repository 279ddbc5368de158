#include "journal/received_message.hpp"

#include <utility>

#include "robot.hpp"


namespace corvel_dingtalk {
namespace {

constexpr const char* SELECT_RECEIVED =
    "SELECT from_id, display, body, is_group, url, expires_at_ms, robot\n"
    "  FROM messages LEFT JOIN reply_routes USING (platform_id)\n"
    " WHERE platform_id = ?1 AND from_me = 0";

}  // namespace

// A group sender is written "{conversation}:{staff id}"; conversation ids carry no colon.
std::string ReceivedMessage::conversation() const {
  return is_group ? from_id.substr(0, from_id.find(':')) : from_id;
}

std::string ReceivedMessage::sender() const {
  const auto colon = from_id.find(':');
  return is_group && colon != std::string::npos ? from_id.substr(colon + 1) : from_id;
}

std::expected<std::string, std::string> ReceivedMessage::receiving_robot() const {
  if (robot.empty()) return robot;
  auto checked = checked_robot_name(robot);
  if (!checked) return std::unexpected("the journal names an unknown robot for " + platform_id);
  return checked;
}

std::expected<std::optional<ReceivedMessage>, std::string> received_message(sql::Database& database,
                                                                           std::string_view platform_id) {
  auto select = database.prepare(SELECT_RECEIVED);
  if (!select) return std::unexpected(std::move(select.error()));
  if (auto bound = select->bind(1, platform_id); !bound) return std::unexpected(std::move(bound.error()));
  auto found = select->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  ReceivedMessage message{.platform_id = std::string(platform_id),
                          .from_id = select->column_text(0).value_or(""),
                          .display = select->column_text(1),
                          .body = select->column_text(2).value_or(""),
                          .is_group = select->column_int64(3) != 0,
                          .route = std::nullopt,
                          .robot = select->column_text(6).value_or("")};
  if (auto url = select->column_text(4)) {
    message.route = comms_adapter::ReplyRoute{.url = std::move(*url), .expires_at_ms = select->column_int64(5)};
  }
  return message;
}

}  // namespace corvel_dingtalk
