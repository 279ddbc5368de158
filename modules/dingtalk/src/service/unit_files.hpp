#pragma once

#include <string>
#include <string_view>

// The two service definitions that run `listen` under the user's service manager. The files in
// packaging/ are these templates' output for a binary in ~/.local/bin.
namespace corvel_dingtalk::service {

inline constexpr std::string_view SYSTEMD_UNIT_NAME = "corvel-dingtalk-listen.service";
inline constexpr std::string_view LAUNCHD_LABEL = "com.corvel.dingtalk.listen";

// The systemd user unit; `program` is already in ExecStart syntax (see systemd_program).
std::string systemd_unit(std::string_view program);

// `path` as the first word of an ExecStart line: quoted when it holds anything but plain path
// characters, with systemd's own expansions ("%" specifiers, "$" variables) escaped.
std::string systemd_program(std::string_view path);

// The launchd agent for `program`, logging to {home}/Library/Logs; both values are written as
// XML text.
std::string launchd_plist(std::string_view program, std::string_view home);

}  // namespace corvel_dingtalk::service
