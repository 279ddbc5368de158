#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/environment.hpp"

// What `service install|uninstall|status` does on each platform, as data: the file, its text
// and the service manager's commands. Nothing here runs anything, so every platform's plan can
// be shown with --dry-run and checked on any machine.
namespace corvel_dingtalk::service {

// Named by service manager: systemd on Linux, launchd on macOS; this_platform() is the one the
// program was built for.
enum class Platform { systemd, launchd };

Platform this_platform();

struct Step {
  std::vector<std::string> command;
  bool may_fail = false;  // e.g. stopping what may not be running
};

struct Plan {
  std::string manager;              // for messages: "systemd's user manager", "launchd"
  std::string name;                 // the service as the manager knows it
  std::filesystem::path file;       // where the definition goes
  std::string content;              // the definition
  std::vector<std::string> probe;   // succeeds when the manager can be reached
  std::vector<Step> start;          // after the file is written
  std::vector<Step> stop;           // before the file is removed
  std::vector<Step> after_removal;  // after the file is removed
  std::vector<std::string> restart;  // stops and starts it again (`service restart`)
  std::vector<std::string> main_pid;  // the running process's id (read by service/status)
  std::vector<std::string> state;   // whether it runs, and since when (read by service/status)
  std::vector<std::string> log;     // its last log lines
};

// The plan for running `program` as instance `instance` (from 1, see unit_files.hpp) of the
// listener service of the robot `robot` ("" the unnamed one) of the user whose home is $HOME, its
// definition setting `environment`; an error when $HOME is not an absolute path.
std::expected<Plan, std::string> plan(Platform platform, const std::filesystem::path& program,
                                      std::span<const Variable> environment, int instance = 1,
                                      std::string_view robot = {});

// A command as a person would type it into a POSIX shell.
std::string shell_line(const std::vector<std::string>& command);

}  // namespace corvel_dingtalk::service
