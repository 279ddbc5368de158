#pragma once

#include <optional>
#include <string_view>

#include "corvel_core/config/senders.hpp"

// A staff id names a person only within an organisation (a DingTalk corp): the same id in another
// organisation is somebody else. A message's sender of another organisation than the robot's that
// received it (an outside member of a group) therefore gets no role from the allowlist, whatever
// their id, and is external, the role of everybody the fleet does not know. When either
// organisation is not known (a row older than the columns, a push that did not say), the list
// decides as it always did.
namespace corvel_dingtalk {

// Whether the sender is of the robot's organisation, or either is not known.
bool of_robots_organisation(std::string_view sender_organisation, std::string_view robot_organisation);

// The role of the sender `from_id` ("{conversation}:{staff id}" in a group) by `list`.
std::optional<corvel_core::config::senders::Role> sender_role(const corvel_core::config::senders::Allowlist& list,
                                                              std::string_view from_id,
                                                              std::string_view sender_organisation,
                                                              std::string_view robot_organisation);

}  // namespace corvel_dingtalk
