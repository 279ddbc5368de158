#pragma once

#include <cstdint>
#include <string>

#include "comms_adapter/channel.hpp"
#include "corvel_core/config/senders.hpp"

// Made-up journal traffic with a fixed cast, so tests and benchmarks know who is who.
namespace journal_gen {

enum class Cast { Fleet, OwnerOnly };

// The robot's own client id, the sender of every sent message.
inline constexpr const char* ROBOT_ID = "dingrobotgen";

// The allowlist that goes with the cast: two owners, one trusted, one contact, one external;
// the unknown senders are not on it.
corvel_core::config::senders::Allowlist cast_allowlist();

// The received message number `index`. With Cast::Fleet ten messages in a row come from: owner,
// owner without a display name, trusted, contact, external, two unknown senders, and groups
// (an owner, an unknown sender, a contact). Two messages in a row share their `at`.
comms_adapter::Inbound received(Cast cast, const std::string& prefix, std::uint64_t index);

// A message the robot sent, number `index`, at the time of received message `after`.
comms_adapter::Inbound sent(const std::string& prefix, std::uint64_t index, std::uint64_t after);

}  // namespace journal_gen
