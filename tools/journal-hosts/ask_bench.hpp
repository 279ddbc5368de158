#pragma once

#include "network.hpp"

namespace journal_hosts {

// Tap -> `ask` printing the answer across hosts: PostgreSQL on db1, one listener on l1, `ask` on
// the runs host, the sandbox on the dingtalk host (the calling thread must be there). Asks
// `questions` questions one after the other, taps "Yes" as the owner once `ask` has printed
// `accepted {card}`, and times the tap's push to the answer's line. Prints p50, p99 and max; false
// when a question went wrong (said on standard output).
bool run_ask_bench(const TestNetwork& network, int questions);

}  // namespace journal_hosts
