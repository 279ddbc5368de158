#pragma once

#include <chrono>
#include <expected>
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

// `service install --instances N` runs N listeners, each a service of its own: instance 1 has the
// names above (so one instance is exactly what a single listener always was), instance n > 1
// "corvel-dingtalk-listen-{n}.service", and "com.corvel.dingtalk.listen.{n}" logging to
// "corvel-dingtalk-listen-{n}.log". DingTalk holds about 50 connections per app.
inline constexpr int MAX_INSTANCES = 50;

// A named robot's listeners are services of their own, with the robot in their names:
// "corvel-dingtalk-{robot}-listen[-{n}].service" and "com.corvel.dingtalk.{robot}.listen[.{n}]";
// the unnamed robot's (`robot` empty) keep the names above.
//
// "corvel-dingtalk-listen" or "corvel-dingtalk-listen-{n}": the systemd unit's name without
// ".service", and the launchd log file's without ".log".
std::string listen_service_stem(int instance, std::string_view robot = {});
std::string systemd_unit_name(int instance, std::string_view robot = {});
std::string launchd_label(int instance, std::string_view robot = {});

// How long the service manager waits, after SIGTERM, before it kills `listen`: room for the last
// store's retries and then for writing out what could not be stored (launchd's default is 20 s).
inline constexpr std::chrono::seconds SERVICE_STOP_TIMEOUT{30};
static_assert(SERVICE_STOP_TIMEOUT >= 2 * LISTEN_FINAL_STORE_DEADLINE);

// The systemd user unit; `program` is already in ExecStart syntax (see systemd_program). Each
// variable of `environment` is an Environment= line, quoted when it must be, "%" escaped.
std::string systemd_unit(std::string_view program, std::span<const Variable> environment, int instance = 1,
                         std::string_view robot = {});

// `path` as the first word of an ExecStart line, as systemd reads it back: double-quoted when it
// holds anything but plain path characters, "%" escaped from specifier expansion, "$" as it is
// (systemd expands variables in the arguments only). Refused, in one line saying why: a path
// holding a quote or a backslash (systemd refuses such a program), a control character or bytes
// that are not UTF-8.
std::expected<std::string, std::string> systemd_program(std::string_view path);

// The variables the Environment= lines of a unit set, read as systemd reads them: continued
// lines, several assignments to a line, quotes, backslash escapes and "%%".
std::vector<Variable> systemd_unit_environment(std::string_view unit);

// The launchd agent for `program`, logging to {home}/Library/Logs, with HOME and `environment` in
// its EnvironmentVariables; every value is written as XML text.
std::string launchd_plist(std::string_view program, std::string_view home, std::span<const Variable> environment,
                          int instance = 1, std::string_view robot = {});

// The variables of the EnvironmentVariables of a plist written by launchd_plist, HOME included.
std::vector<Variable> launchd_plist_environment(std::string_view plist);

}  // namespace corvel_dingtalk::service
