#pragma once

#include <chrono>

namespace corvel_dingtalk {

// How long `listen` retries its last store after a stop before it writes what it still holds to
// standard error. A service manager's stop timeout must leave it room for both (see service/):
// launchd's default is 20 s, and the unit and the agent that `service install` writes give 30 s.
inline constexpr auto LISTEN_FINAL_STORE_DEADLINE = std::chrono::seconds(10);

}  // namespace corvel_dingtalk
