#include "verbs/service.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "args.hpp"
#include "comms_adapter/files.hpp"
#include "executable_path.hpp"
#include "service/environment.hpp"
#include "service/plan.hpp"
#include "service/status.hpp"
#include "standard_output.hpp"
#include "subprocess.hpp"

namespace corvel_dingtalk {
namespace {

using service::Plan;
using service::Platform;
using service::Step;

constexpr std::string_view USAGE = "usage: corvel-dingtalk service install|uninstall|status [--dry-run]";

VerbResult print(const std::string& text, std::uint8_t status = 0) {
  if (auto written = write_standard_output(text); !written) return std::unexpected(written.error());
  return status;
}

std::string first_line(const std::string& text) {
  auto line = text.substr(0, text.find('\n'));
  return line.empty() ? "no message" : line;
}

// The hidden --platform shows the other platform's plan; it never runs another platform's commands.
std::expected<Platform, std::string> chosen_platform(const Args& args, bool dry_run) {
  auto named = flag_value(args, "--platform");
  if (!named) return service::this_platform();
  Platform platform;
  if (*named == "linux") {
    platform = Platform::systemd;
  } else if (*named == "macos") {
    platform = Platform::launchd;
  } else {
    return std::unexpected("unknown platform '" + *named + "' — expected linux or macos");
  }
  if (platform != service::this_platform() && !dry_run) {
    return std::unexpected("--platform " + *named + " works only with --dry-run on this machine");
  }
  return platform;
}

std::string commands_text(const std::vector<Step>& steps) {
  std::string text;
  for (const Step& step : steps) text += "  " + service::shell_line(step.command) + "\n";
  return text;
}

std::expected<void, std::string> reach_manager(const Plan& plan) {
  auto probed = run_command(plan.probe);
  if (probed && probed->status == 0) return {};
  std::string why = probed ? first_line(probed->output) : plan.probe.front() + ": " + probed.error();
  return std::unexpected(plan.manager + " is not reachable (" + why +
                         ") — run `corvel-dingtalk listen` under another supervisor, as the README's manual steps show");
}

std::expected<void, std::string> run_steps(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    auto outcome = run_command(step.command);
    if (step.may_fail) continue;
    if (!outcome) return std::unexpected(service::shell_line(step.command) + ": " + outcome.error());
    if (outcome->status != 0) {
      return std::unexpected(service::shell_line(step.command) + ": " + first_line(outcome->output));
    }
  }
  return {};
}

VerbResult install(const Plan& plan, bool dry_run) {
  if (dry_run) {
    return print("would write " + plan.file.string() + ":\n" + plan.content + "would run:\n" +
                 commands_text(plan.start));
  }
  if (auto reached = reach_manager(plan); !reached) return std::unexpected(reached.error());
  if (auto created = comms_adapter::files::create_directories(plan.file.parent_path()); !created) {
    return std::unexpected("creating " + plan.file.parent_path().string() + ": " + created.error());
  }
  if (auto written = comms_adapter::files::replace(plan.file, plan.content); !written) {
    return std::unexpected("writing " + plan.file.string() + ": " + written.error());
  }
  if (auto started = run_steps(plan.start); !started) return std::unexpected(started.error());
  return print("wrote " + plan.file.string() + "\nstarted " + plan.name +
               " (corvel-dingtalk service status shows it)\n");
}

VerbResult uninstall(const Plan& plan, bool dry_run) {
  if (dry_run) {
    return print("would run:\n" + commands_text(plan.stop) + "would remove " + plan.file.string() + "\n" +
                 (plan.after_removal.empty() ? "" : "would run:\n" + commands_text(plan.after_removal)));
  }
  std::error_code error;
  if (!std::filesystem::exists(plan.file, error)) return print(plan.name + " is not installed\n");
  if (auto reached = reach_manager(plan); !reached) return std::unexpected(reached.error());
  if (auto stopped = run_steps(plan.stop); !stopped) return std::unexpected(stopped.error());
  if (!std::filesystem::remove(plan.file, error) && error) {
    return std::unexpected("removing " + plan.file.string() + ": " + error.message());
  }
  if (auto reloaded = run_steps(plan.after_removal); !reloaded) return std::unexpected(reloaded.error());
  return print("stopped " + plan.name + " and removed " + plan.file.string() + "\n");
}

VerbResult show_status(Platform platform, const Plan& plan) {
  std::error_code error;
  if (!std::filesystem::exists(plan.file, error)) {
    return print(plan.name + ": not installed (corvel-dingtalk service install)\n", 1);
  }
  if (auto reached = reach_manager(plan); !reached) return std::unexpected(reached.error());
  auto found = service::status(platform, plan);
  if (!found) return std::unexpected(found.error());
  return print(plan.name + ": installed at " + plan.file.string() + "\n" + found->report, found->running ? 0 : 1);
}

}  // namespace

VerbResult service_verb(const Args& args) {
  auto words = positionals(args);
  std::string action = words.empty() ? "" : words.front();
  if (action != "install" && action != "uninstall" && action != "status") return std::unexpected(std::string(USAGE));
  bool dry_run = has_flag(args, "--dry-run");
  auto platform = chosen_platform(args, dry_run);
  if (!platform) return std::unexpected(platform.error());
  auto program = executable_path();
  if (!program) return std::unexpected(program.error());
  // Only install writes a definition; uninstall and status must work whatever this shell holds.
  std::vector<service::Variable> environment;
  if (action == "install") {
    auto carried = service::service_environment();
    if (!carried) return std::unexpected(carried.error());
    environment = *std::move(carried);
  }
  auto plan = service::plan(*platform, *program, environment);
  if (!plan) return std::unexpected(plan.error());
  if (action == "install") return install(*plan, dry_run);
  if (action == "uninstall") return uninstall(*plan, dry_run);
  return show_status(*platform, *plan);
}

}  // namespace corvel_dingtalk
