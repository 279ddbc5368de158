#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// `recall <id>`: takes back a message that `send` sent and printed as "accepted {id}" (DingTalk
// allows it for 24 hours). The recipient comes from the send's journal row, which stays and is
// marked as recalled.
VerbResult recall(const Args& args);

}  // namespace corvel_dingtalk
