#include "clock.hpp"

namespace corvel_dingtalk {

std::int64_t epoch_secs(std::chrono::system_clock::time_point when) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  return since_epoch.count() < 0 ? 0 : since_epoch.count();
}

std::int64_t now_secs() { return epoch_secs(std::chrono::system_clock::now()); }

}  // namespace corvel_dingtalk
