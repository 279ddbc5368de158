#pragma once

#include <chrono>
#include <cstdint>

namespace corvel_dingtalk {

// Whole seconds since the Unix epoch; 0 for a time before it.
std::int64_t epoch_secs(std::chrono::system_clock::time_point when);

// The wall clock in whole seconds since the Unix epoch; 0 if the clock reads before it.
std::int64_t now_secs();

}  // namespace corvel_dingtalk
