#pragma once

#include <cstdint>

#include "comms_adapter/clock.hpp"

namespace corvel_dingtalk {

// The wall clock in whole seconds since the Unix epoch; 0 if the clock reads before it.
inline std::int64_t now_secs() { return comms_adapter::epoch_seconds(); }

}  // namespace corvel_dingtalk
