#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/environment.hpp"
#include "verbs/listen_deadlines.hpp"

// The two service definitions that run `listen` under the user's service manager. The files in
// packaging/ are these templates' output for a binary in ~/.local/bin, with the log level as the
// only variable.
namespace corvel_dingtalk::service {

inline constexpr std::string_view SYSTEMD_UNIT_NAME = "corvel-dingtalk-listen.service";
inline constexpr std::string_view LAUNCHD_LABEL = "com.corvel.dingtalk.listen";

// How long the service manager waits, after SIGTERM, before it kills `listen`: room for the last
// store's retries and then for writing out what could not be stored (launchd's default is 20 s).
inline constexpr std::chrono::seconds SERVICE_STOP_TIMEOUT{30};
static_assert(SERVICE_STOP_TIMEOUT >= 2 * LISTEN_FINAL_STORE_DEADLINE);

// The systemd user unit; `program` is already in ExecStart syntax (see systemd_program). Each
// variable of `environment` is an Environment= line, quoted when it must be, "%" escaped.
std::string systemd_unit(std::string_view program, std::span<const Variable> environment);

// `path` as the first word of an ExecStart line: quoted when it holds anything but plain path
// characters, with systemd's own expansions ("%" specifiers, "$" variables) escaped.
std::string systemd_program(std::string_view path);

// The variables the Environment= lines of a unit written by systemd_unit set.
std::vector<Variable> systemd_unit_environment(std::string_view unit);

// The launchd agent for `program`, logging to {home}/Library/Logs, with HOME and `environment` in
// its EnvironmentVariables; every value is written as XML text.
std::string launchd_plist(std::string_view program, std::string_view home, std::span<const Variable> environment);

// The variables of the EnvironmentVariables of a plist written by launchd_plist, HOME included.
std::vector<Variable> launchd_plist_environment(std::string_view plist);

}  // namespace corvel_dingtalk::service
