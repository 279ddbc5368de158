#pragma once

#include <expected>
#include <string>

#include "service/plan.hpp"

namespace corvel_dingtalk::service {

struct Status {
  bool running = false;
  std::string report;  // "running since {time}" or "not running ({state})", then the last log lines
};

// Asks the service manager of `platform` about the installed service of `plan`.
std::expected<Status, std::string> status(Platform platform, const Plan& plan);

}  // namespace corvel_dingtalk::service
