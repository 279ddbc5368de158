#pragma once

#include <string_view>

namespace comms_adapter::dingtalk::wire {

// `text` without the code points of Unicode's White_Space property at either end. `text` must be
// valid UTF-8 (the JSON reader refuses anything else).
std::string_view trim_white_space(std::string_view text);

}  // namespace comms_adapter::dingtalk::wire
