#include "sender_roles.hpp"

namespace corvel_dingtalk {

using corvel_core::config::senders::Role;

bool of_robots_organisation(std::string_view sender_organisation, std::string_view robot_organisation) {
  return sender_organisation.empty() || robot_organisation.empty() || sender_organisation == robot_organisation;
}

std::optional<Role> sender_role(const corvel_core::config::senders::Allowlist& list, std::string_view from_id,
                                std::string_view sender_organisation, std::string_view robot_organisation) {
  if (!of_robots_organisation(sender_organisation, robot_organisation)) return Role::External;
  return list.role_of(from_id);
}

}  // namespace corvel_dingtalk
