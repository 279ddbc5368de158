#include "service/plan.hpp"

#include <unistd.h>

#include <cstdlib>

#include "service/unit_files.hpp"

namespace corvel_dingtalk::service {
namespace {

std::expected<std::filesystem::path, std::string> home_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return std::unexpected("no $HOME — cannot place a user service");
  return std::filesystem::path(home);
}

// systemd reads user units from $XDG_CONFIG_HOME/systemd/user, ~/.config by default.
std::filesystem::path config_home(const std::filesystem::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config == '/') return config;
  return home / ".config";
}

std::expected<Plan, std::string> systemd_plan(const std::filesystem::path& home, const std::filesystem::path& program,
                                             std::span<const Variable> environment, int instance,
                                             std::string_view robot) {
  const auto exec_start = systemd_program(program.string());
  if (!exec_start) return std::unexpected(exec_start.error());
  const std::string unit = systemd_unit_name(instance, robot);
  const std::vector<std::string> systemctl{"systemctl", "--user"};
  auto with = [&](std::initializer_list<std::string> words) {
    std::vector<std::string> command = systemctl;
    command.insert(command.end(), words);
    return command;
  };
  return Plan{
      .manager = "systemd's user manager",
      .name = unit,
      .file = config_home(home) / "systemd" / "user" / unit,
      .content = systemd_unit(*exec_start, environment, instance, robot),
      .probe = with({"show-environment"}),
      // restart rather than start: a unit that already runs picks up a changed binary path.
      .start = {{with({"daemon-reload"})}, {with({"enable", unit})}, {with({"restart", unit})}},
      .stop = {{with({"disable", "--now", unit})}},
      .after_removal = {{with({"daemon-reload"})}},
      .restart = with({"restart", unit}),
      .main_pid = with({"show", unit, "--property=MainPID"}),
      .state = with({"show", unit, "--property=ActiveState,SubState,ActiveEnterTimestamp"}),
      .log = {"journalctl", "--user", "--unit", unit, "--lines", "10", "--no-pager", "--output", "short-iso"},
  };
}

std::expected<Plan, std::string> launchd_plan(const std::filesystem::path& home, const std::filesystem::path& program,
                                             std::span<const Variable> environment, int instance,
                                             std::string_view robot) {
  // XML cannot carry most control characters at all, and reads a carriage return back as a line feed.
  if (!one_line_of_text(program.string())) return std::unexpected(std::string(UNCARRIED_PROGRAM_PATH));
  const std::string label = launchd_label(instance, robot);
  const std::string domain = "gui/" + std::to_string(getuid());
  const auto file = home / "Library" / "LaunchAgents" / (label + ".plist");
  const Step bootout{{"launchctl", "bootout", domain + "/" + label}, true};
  return Plan{
      .manager = "launchd",
      .name = label,
      .file = file,
      .content = launchd_plist(program.string(), home.string(), environment, instance, robot),
      .probe = {"launchctl", "print", domain},
      // bootout first: bootstrap refuses a label that is already loaded.
      .start = {bootout, {{"launchctl", "bootstrap", domain, file.string()}}},
      .stop = {bootout},
      .after_removal = {},
      .restart = {"launchctl", "kickstart", "-k", domain + "/" + label},
      .main_pid = {"launchctl", "print", domain + "/" + label},
      .state = {"launchctl", "print", domain + "/" + label},
      .log = {"tail", "-n", "10", (home / "Library" / "Logs" / (listen_service_stem(instance, robot) + ".log")).string()},
  };
}

bool plain_word(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("/._-+@:,=%").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

}  // namespace

// The build's choice (cmake/platform.cmake: CORVEL_SERVICE_MANAGER).
Platform this_platform() {
#ifdef CORVEL_SERVICE_LAUNCHD
  return Platform::launchd;
#else
  return Platform::systemd;
#endif
}

std::expected<Plan, std::string> plan(Platform platform, const std::filesystem::path& program,
                                      std::span<const Variable> environment, int instance, std::string_view robot) {
  auto home = home_directory();
  if (!home) return std::unexpected(home.error());
  return platform == Platform::systemd ? systemd_plan(*home, program, environment, instance, robot)
                                       : launchd_plan(*home, program, environment, instance, robot);
}

std::string shell_line(const std::vector<std::string>& command) {
  std::string line;
  for (const auto& word : command) {
    if (!line.empty()) line += ' ';
    if (plain_word(word)) {
      line += word;
      continue;
    }
    line += '\'';
    for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

}  // namespace corvel_dingtalk::service
