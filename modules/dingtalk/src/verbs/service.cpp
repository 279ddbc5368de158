#include "verbs/service.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "args.hpp"
#include "json_output.hpp"
#include "comms_adapter/files.hpp"
#include "executable_path.hpp"
#include "journal/listeners.hpp"
#include "journal/messages.hpp"
#include "robot.hpp"
#include "service/environment.hpp"
#include "service/plan.hpp"
#include "service/status.hpp"
#include "service/unit_files.hpp"
#include "standard_output.hpp"
#include "subprocess.hpp"

namespace corvel_dingtalk {
namespace {

using service::Plan;
using service::Platform;
using service::Step;

constexpr std::string_view SERVICE_USAGE =
    "usage: corvel-dingtalk service install|uninstall|status|restart [--dry-run] [--instances N]";
// How long `service restart` waits for a restarted listener to be connected again: its start
// (a token, the gateway, the socket) is bounded by the usual 30 s, and a heartbeat follows at once.
constexpr auto RECONNECT_PATIENCE = std::chrono::seconds(60);
constexpr auto RECONNECT_POLL = std::chrono::milliseconds(200);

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

bool installed(const Plan& plan) {
  std::error_code error;
  return std::filesystem::exists(plan.file, error);
}

std::string removal_text(const Plan& plan) {
  return "would run:\n" + commands_text(plan.stop) + "would remove " + plan.file.string() + "\n" +
         (plan.after_removal.empty() ? "" : "would run:\n" + commands_text(plan.after_removal));
}

std::expected<std::string, std::string> remove(const Plan& plan) {
  if (auto stopped = run_steps(plan.stop); !stopped) return std::unexpected(stopped.error());
  std::error_code error;
  if (!std::filesystem::remove(plan.file, error) && error) {
    return std::unexpected("removing " + plan.file.string() + ": " + error.message());
  }
  if (auto reloaded = run_steps(plan.after_removal); !reloaded) return std::unexpected(reloaded.error());
  return "stopped " + plan.name + " and removed " + plan.file.string() + "\n";
}

// The instances a failed install did not reach, named so that its error says what became of each.
std::string untouched(std::span<const Plan> not_installed, std::span<const Plan> not_removed) {
  auto names = [](std::span<const Plan> plans) {
    std::string list;
    for (const Plan& plan : plans) list += (list.empty() ? "" : ", ") + plan.name;
    return list;
  };
  std::string text;
  if (!not_installed.empty()) text += "; not installed: " + names(not_installed);
  if (!not_removed.empty()) text += "; not removed: " + names(not_removed);
  return text;
}

// Writes and starts `wanted`, then stops and removes the instances installed beyond them, so that
// installing fewer instances than before leaves that many running. A step that fails ends the
// run: what was done before it is printed, and its error says what is left of every instance.
VerbResult install(const std::vector<Plan>& wanted, const std::vector<Plan>& surplus, bool dry_run) {
  std::string text;
  if (dry_run) {
    for (const Plan& plan : wanted) {
      text += "would write " + plan.file.string() + ":\n" + plan.content + "would run:\n" + commands_text(plan.start);
    }
    for (const Plan& plan : surplus) text += removal_text(plan);
    return print(text);
  }
  if (auto reached = reach_manager(wanted.front()); !reached) return std::unexpected(reached.error());
  auto failed = [&](std::string error) -> VerbResult {
    if (auto said = print(text); !said) return said;
    return std::unexpected(std::move(error));
  };
  const std::span<const Plan> all(wanted), extra(surplus);
  for (std::size_t at = 0; at < wanted.size(); ++at) {
    const Plan& plan = wanted[at];
    const std::string rest = untouched(all.subspan(at + 1), extra);
    if (auto created = comms_adapter::files::create_directories(plan.file.parent_path()); !created) {
      return failed("creating " + plan.file.parent_path().string() + ": " + created.error() + rest);
    }
    if (auto written = comms_adapter::files::replace(plan.file, plan.content); !written) {
      return failed("writing " + plan.file.string() + ": " + written.error() + rest);
    }
    text += "wrote " + plan.file.string() + "\n";
    if (auto started = run_steps(plan.start); !started) {
      return failed(started.error() + " (" + plan.name + " is written but may not run)" + rest);
    }
    text += "started " + plan.name + " (corvel-dingtalk service status shows it)\n";
  }
  for (std::size_t at = 0; at < surplus.size(); ++at) {
    auto removed = remove(surplus[at]);
    if (!removed) return failed(removed.error() + untouched({}, extra.subspan(at + 1)));
    text += *removed;
  }
  return print(text);
}

// `plans` are the installed instances, or instance 1 alone when none is.
VerbResult uninstall(const std::vector<Plan>& plans, bool dry_run) {
  if (dry_run) {
    std::string text;
    for (const Plan& plan : plans) text += removal_text(plan);
    return print(text);
  }
  if (!installed(plans.front())) return print(plans.front().name + " is not installed\n");
  if (auto reached = reach_manager(plans.front()); !reached) return std::unexpected(reached.error());
  std::string text;
  for (const Plan& plan : plans) {
    auto removed = remove(plan);
    if (!removed) return std::unexpected(removed.error());
    text += *removed;
  }
  return print(text);
}

// With --json, one line per instance: {"name","installed"[,"file","running"]}.
VerbResult show_status(Platform platform, const std::vector<Plan>& plans, bool json) {
  if (!installed(plans.front())) {
    if (json) return print(json_line(OrderedJson{{"name", plans.front().name}, {"installed", false}}), 1);
    return print(plans.front().name + ": not installed (corvel-dingtalk service install)\n", 1);
  }
  if (auto reached = reach_manager(plans.front()); !reached) return std::unexpected(reached.error());
  std::string text;
  bool all_running = true;
  for (const Plan& plan : plans) {
    auto found = service::status(platform, plan);
    if (!found) return std::unexpected(found.error());
    text += json ? json_line(OrderedJson{{"name", plan.name},
                                         {"installed", true},
                                         {"file", plan.file.string()},
                                         {"running", found->running}})
                 : plan.name + ": installed at " + plan.file.string() + "\n" + found->report;
    all_running = all_running && found->running;
  }
  return print(text, all_running ? 0 : 1);
}

// The key of the listener that the service manager runs for `plan` once the journal shows it
// connected; none before.
std::expected<std::optional<std::string>, std::string> reconnected(Platform platform, const Plan& plan,
                                                                   const std::filesystem::path& journal,
                                                                   std::string_view robot) {
  const auto pid = service::main_pid(platform, plan);
  if (!pid) return std::nullopt;
  auto keys = connected_listeners_at(journal);
  if (!keys) return std::nullopt;  // no journal yet: the listener has not stored its first heartbeat
  if (!*keys) return std::unexpected(keys->error());
  auto key = listener_key(*pid, robot);
  if (std::ranges::find(**keys, key) == (*keys)->end()) return std::nullopt;
  return key;
}

// Restarts each installed instance in turn, and goes on to the next only once the journal shows
// the restarted one's new process connected: the others keep the stream meanwhile, so a restart
// of them all loses no push.
VerbResult rolling_restart(Platform platform, const std::vector<Plan>& plans, bool dry_run, std::string_view robot) {
  if (dry_run) {
    std::string text = "would run, each once the one before is connected again:\n";
    for (const Plan& plan : plans) text += "  " + service::shell_line(plan.restart) + "\n";
    return print(text);
  }
  if (!installed(plans.front())) {
    return std::unexpected(plans.front().name + " is not installed (corvel-dingtalk service install)");
  }
  if (auto reached = reach_manager(plans.front()); !reached) return std::unexpected(reached.error());
  auto journal = messages_path();
  if (!journal) return std::unexpected(journal.error());
  for (const Plan& plan : plans) {
    if (auto restarted = run_steps({Step{plan.restart}}); !restarted) return std::unexpected(restarted.error());
    const auto deadline = std::chrono::steady_clock::now() + RECONNECT_PATIENCE;
    for (;;) {
      auto back = reconnected(platform, plan, *journal, robot);
      if (!back) return std::unexpected(back.error());
      if (*back) {
        if (auto said = print("restarted " + plan.name + ": connected again (" + **back + ")\n"); !said) return said;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(plan.name + " was restarted but did not connect again within " +
                               std::to_string(RECONNECT_PATIENCE.count()) + " s (no fresh heartbeat in " +
                               journal->string() + "); the instances after it were not restarted");
      }
      std::this_thread::sleep_for(RECONNECT_POLL);
    }
  }
  return 0;
}

std::expected<int, std::string> instances(const Args& args) {
  auto text = flag_value(args, "--instances");
  if (!text) {
    if (has_flag(args, "--instances")) return std::unexpected("--instances needs a number");
    return 1;
  }
  const auto count = whole_number(*text, 1, service::MAX_INSTANCES);
  if (!count) {
    return std::unexpected("--instances must be a whole number from 1 to " + std::to_string(service::MAX_INSTANCES));
  }
  return static_cast<int>(*count);
}

}  // namespace

VerbResult service_verb(const Args& args) {
  auto words = positionals(args);
  std::string action = words.empty() ? "" : words.front();
  if (action != "install" && action != "uninstall" && action != "status" && action != "restart") {
    return std::unexpected(std::string(SERVICE_USAGE));
  }
  auto count = instances(args);
  if (!count) return std::unexpected(count.error());
  if (action != "install" && has_flag(args, "--instances")) {
    return std::unexpected("--instances goes with install; " + action + " acts on every installed instance");
  }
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
  // Install wants instances 1 to N; the others act on those installed now (instance 1 at least,
  // which names the service when nothing is installed).
  // Every action is on the listeners of the robot named; each robot's are services of their own.
  auto robot = robot_from_environment();
  if (!robot) return std::unexpected(robot.error());
  std::vector<Plan> wanted, surplus;
  for (int instance = 1; instance <= service::MAX_INSTANCES; ++instance) {
    auto plan = service::plan(*platform, *program, environment, instance, *robot);
    if (!plan) return std::unexpected(plan.error());
    const bool wanted_here = action == "install" ? instance <= *count : instance == 1;
    if (wanted_here) {
      wanted.push_back(*std::move(plan));
    } else if (installed(*plan)) {
      (action == "install" ? surplus : wanted).push_back(*std::move(plan));
    }
  }
  if (action == "install") return install(wanted, surplus, dry_run);
  if (action == "uninstall") return uninstall(wanted, dry_run);
  if (action == "restart") return rolling_restart(*platform, wanted, dry_run, *robot);
  return show_status(*platform, wanted, has_flag(args, "--json"));
}

}  // namespace corvel_dingtalk
