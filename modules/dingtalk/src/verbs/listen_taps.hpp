#pragma once

// What a listener does with the taps on card buttons that reach it: each is logged and
// acknowledged. No card this program sends waits for a tap yet, so a tap decides nothing.

#include <vector>

#include "comms_adapter/dingtalk/stream.hpp"

namespace corvel_dingtalk {

void take_card_taps(comms_adapter::dingtalk::DingTalkChannel& channel);

}  // namespace corvel_dingtalk
