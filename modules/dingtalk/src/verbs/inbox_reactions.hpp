#pragma once

#include <filesystem>
#include <vector>

#include "verbs/reacting.hpp"

namespace corvel_dingtalk {

// `inbox --react`, once the drain has handed `messages` out: the thinking reaction on each, in
// order. Nothing here changes the drain's output or its status: a failure is one warning line on
// standard error ("corvel-dingtalk: warning: …"), and the calls stop after a bounded time, the
// messages left without a reaction counted in one more line. Each call's steps are bounded more
// tightly than a send's, since a dispatch loop waits for the run to end.
void react_to_picked_up(const std::filesystem::path& journal, const std::vector<ReceivedRef>& messages);

}  // namespace corvel_dingtalk
