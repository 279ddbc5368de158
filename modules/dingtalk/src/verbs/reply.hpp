#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// `reply [--markdown [--title T]] <id> "<text>"|-`: answers the received message <id> in its own
// conversation. While the message's session webhook is valid, through it, a group's asker
// @-mentioned in a text answer; after that through the robot's sends (to the sender, or to the
// group without the mention, which a warning line says). Cut into parts, disclosed, printed and
// journaled as `send` does; each journal row names the message it answers.
VerbResult reply(const Args& args);

}  // namespace corvel_dingtalk
