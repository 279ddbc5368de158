#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// `listen [--quiet]`: holds the Stream Mode connection and records every message the robot
// receives in the journal, one transaction a second, printing a line per new message.
//
// It ends only with an error (a failed stream session, refused credentials) or on SIGTERM or
// SIGINT, which end it with status 0. Either way, every message the channel has already
// acknowledged to DingTalk is stored first: DingTalk never sends a message twice on purpose.
VerbResult listen(const Args& args);

}  // namespace corvel_dingtalk
