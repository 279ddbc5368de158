#pragma once

#include <expected>
#include <optional>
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

// The id of the process the service manager runs for `plan` now ("MainPID" of systemd, "pid" of
// launchd); none when it runs none or cannot be asked.
std::optional<std::string> main_pid(Platform platform, const Plan& plan);

}  // namespace corvel_dingtalk::service
