#include "service/status.hpp"

#include <map>
#include <sstream>

#include "comms_adapter/files.hpp"
#include "service/environment.hpp"
#include "service/unit_files.hpp"
#include "subprocess.hpp"

namespace corvel_dingtalk::service {
namespace {

// "key=value" (systemctl show) or "key = value" (launchctl print) lines; the first of each key.
std::map<std::string, std::string> properties(const std::string& text) {
  std::map<std::string, std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto trim = [](std::string word) {
      word.erase(0, word.find_first_not_of(" \t"));
      word.erase(word.find_last_not_of(" \t") + 1);
      return word;
    };
    found.emplace(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
  }
  return found;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// launchd keeps no start time; the process's own is as good.
std::string started_at(const std::string& pid) {
  auto started = run_command({"ps", "-o", "lstart=", "-p", pid});
  return started && started->status == 0 ? first_line(started->output) : "";
}

std::expected<Status, std::string> state(Platform platform, const Plan& plan) {
  auto shown = run_command(plan.state);
  if (!shown) return std::unexpected(plan.state.front() + ": " + shown.error());
  auto values = properties(shown->output);
  if (platform == Platform::systemd) {
    if (shown->status != 0) return std::unexpected(plan.state.front() + ": " + first_line(shown->output));
    if (values["ActiveState"] == "active") return Status{true, "running since " + values["ActiveEnterTimestamp"]};
    return Status{false, "not running (" + values["ActiveState"] + ", " + values["SubState"] + ")"};
  }
  if (shown->status != 0) return Status{false, "not running (not loaded)"};
  if (values["state"] == "running") {
    auto since = started_at(values["pid"]);
    return Status{true, since.empty() ? "running" : "running since " + since};
  }
  return Status{false, "not running (" + values["state"] + ")"};
}

// The variables the installed definition sets, one "  NAME=value" line each, passwords hidden.
std::string environment_lines(Platform platform, const Plan& plan) {
  const auto definition = comms_adapter::files::read(plan.file);
  if (!definition) return "(cannot read " + plan.file.string() + ")\n";
  const auto variables = platform == Platform::systemd ? systemd_unit_environment(*definition)
                                                       : launchd_plist_environment(*definition);
  std::string lines;
  for (const Variable& variable : variables) lines += "  " + shown(variable) + "\n";
  return lines.empty() ? "(none)\n" : lines;
}

}  // namespace

std::optional<std::string> main_pid(Platform platform, const Plan& plan) {
  auto shown = run_command(plan.main_pid);
  if (!shown || shown->status != 0) return std::nullopt;
  auto pid = properties(shown->output)[platform == Platform::systemd ? "MainPID" : "pid"];
  if (pid.empty() || pid == "0") return std::nullopt;
  return pid;
}

std::expected<Status, std::string> status(Platform platform, const Plan& plan) {
  auto found = state(platform, plan);
  if (!found) return found;
  found->report += "\nenvironment:\n" + environment_lines(platform, plan);
  found->report += "last log lines:\n";
  auto log = run_command(plan.log);
  if (log && log->status == 0) {
    found->report += log->output;
  } else {
    found->report += "(none: " + (log ? first_line(log->output) : log.error()) + ")\n";
  }
  return found;
}

}  // namespace corvel_dingtalk::service
