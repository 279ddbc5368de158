#include "comms_adapter/clock.hpp"

namespace comms_adapter {

std::int64_t epoch_seconds(std::chrono::system_clock::time_point when) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  return since_epoch.count() < 0 ? 0 : since_epoch.count();
}

std::int64_t epoch_seconds() { return epoch_seconds(std::chrono::system_clock::now()); }

std::int64_t epoch_millis() {
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : since_epoch.count();
}

}  // namespace comms_adapter
