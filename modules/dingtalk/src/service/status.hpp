#pragma once

#include <expected>
#include <string>

#include "service/plan.hpp"

namespace corvel_dingtalk::service {

struct Status {
  bool running = false;
  // "running since {time}" or "not running ({state})", then the variables the installed definition
  // sets (passwords hidden), then the last log lines
  std::string report;
};

// Asks the service manager of `platform` about the installed service of `plan`.
std::expected<Status, std::string> status(Platform platform, const Plan& plan);

}  // namespace corvel_dingtalk::service
