#pragma once

#include <chrono>

namespace corvel_dingtalk {

// How long `listen` retries its last store after a stop before it writes what it still holds to
// standard error. A service manager's stop timeout must leave it room for both (see service/):
// launchd's default is 20 s, and the unit and the agent that `service install` writes give 30 s.
inline constexpr auto LISTEN_FINAL_STORE_DEADLINE = std::chrono::seconds(10);

// How long a look at the journal by one of listen's helper threads (the open cards, the old
// reactions; its connection made, or its statements) may wait on a database that does not answer:
// a stop waits for the look under way, and the final store's deadline and this must fit within
// the service manager's stop timeout together.
inline constexpr auto HELPER_JOURNAL_PATIENCE = std::chrono::seconds(5);

}  // namespace corvel_dingtalk
