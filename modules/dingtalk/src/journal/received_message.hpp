#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "comms_adapter/channel.hpp"
#include "journal/database.hpp"

// One received message looked up by its platform id, with where an answer to it can go.
namespace corvel_dingtalk {

struct ReceivedMessage {
  std::string platform_id;
  std::string from_id;  // a staff id, or "{conversation}:{staff id}" in a group
  std::optional<std::string> display;
  std::string body;
  bool is_group = false;
  std::optional<comms_adapter::ReplyRoute> route;
  std::string robot;  // the fleet's robot that received it, as the journal says; empty: the unnamed one

  // The robot that received it, which answers it and downloads what it carried: its name checked
  // again (robot.hpp), since the journal is a file or a database others can write to.
  std::expected<std::string, std::string> receiving_robot() const;

  // The conversation an answer goes to: the group's id, or the sender's staff id.
  std::string conversation() const;
  // The sender's staff id.
  std::string sender() const;
};

// The received (not sent) message `platform_id`, if the journal has it.
std::expected<std::optional<ReceivedMessage>, std::string> received_message(sql::Database& database,
                                                                           std::string_view platform_id);

}  // namespace corvel_dingtalk
