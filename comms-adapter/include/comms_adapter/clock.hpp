#pragma once

#include <chrono>
#include <cstdint>

namespace comms_adapter {

// Whole seconds since the Unix epoch (the fraction dropped); 0 for a time before it.
std::int64_t epoch_seconds(std::chrono::system_clock::time_point when);

// The wall clock in whole seconds since the Unix epoch; 0 if it reads earlier.
std::int64_t epoch_seconds();

// The wall clock in milliseconds since the Unix epoch, as DingTalk writes its times; 0 if it reads
// earlier.
std::int64_t epoch_millis();

}  // namespace comms_adapter
