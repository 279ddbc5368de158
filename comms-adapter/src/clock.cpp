#include "comms_adapter/clock.hpp"

namespace comms_adapter {

std::int64_t epoch_seconds(std::chrono::system_clock::time_point when) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  return since_epoch.count() < 0 ? 0 : since_epoch.count();
}

std::int64_t epoch_seconds() { return epoch_seconds(std::chrono::system_clock::now()); }

}  // namespace comms_adapter
