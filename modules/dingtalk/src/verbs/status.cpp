#include "verbs/status.hpp"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <system_error>
#include <variant>

#include "allowlist_file.hpp"
#include "args.hpp"
#include "json_output.hpp"
#include "comms_adapter/dingtalk/cards.hpp"
#include "comms_adapter/dingtalk/proxy.hpp"
#include "comms_adapter/dingtalk/stream.hpp"
#include "corvel_core/text.hpp"
#include "clock.hpp"
#include "credentials.hpp"
#include "journal/listeners.hpp"
#include "journal/messages.hpp"
#include "journal/robots.hpp"
#include "robot.hpp"
#include "runtime.hpp"

extern char** environ;

namespace corvel_dingtalk {
namespace {

namespace text = corvel_core::text;
using Json = OrderedJson;
using Lookup = std::expected<Credential, std::string>;

struct Readiness {
  bool ready = false;
  std::string detail;
};

// Only with both credentials is DingTalk asked: the probe fetches a token, no stream is opened.
Readiness readiness(const Lookup& id, const Lookup& secret) {
  if (!id) return {false, id.error()};
  if (!secret) return {false, secret.error()};
  comms_adapter::dingtalk::DingTalkChannel channel(id->value, secret->value);
  auto health = block_on(channel.health(), "DingTalk to check the credentials");
  if (std::holds_alternative<comms_adapter::Healthy>(health)) {
    return {true, "robot " + id->value + " alive (token OK)"};
  }
  if (const auto* degraded = std::get_if<comms_adapter::Degraded>(&health)) return {false, degraded->reason};
  return {false, std::get<comms_adapter::Down>(health).reason};
}

// The proxy the token request would go through, reported only when a proxy variable is set, so
// that a machine without a proxy sees the report it always saw.
struct ProxyReport {
  std::expected<comms_adapter::dingtalk::ProxyRoute, std::string> route;
  std::string target_host;
};

std::optional<ProxyReport> proxy_report() {
  const auto options = comms_adapter::dingtalk::ApiOptions::from_environment();
  if (options.proxies.values.empty() || !options.base) return std::nullopt;
  return ProxyReport{comms_adapter::dingtalk::proxy_route(options.proxies, *options.base), options.base->host};
}

std::string bracketed(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

std::string proxy_line(const ProxyReport& report) {
  if (!report.route) return "unusable: " + report.route.error();
  if (const auto& server = report.route->server) {
    return bracketed(server->host) + ":" + server->port + " (from " + server->variable + ")";
  }
  if (report.route->excluded) return "not used: no_proxy excludes " + report.target_host;
  return "not used";
}

Json proxy_json(const ProxyReport& report) {
  const auto* server = report.route && report.route->server ? &*report.route->server : nullptr;
  return Json{{"host", server ? Json(server->host) : Json()},
              {"port", server ? Json(std::stoi(server->port)) : Json()},
              {"variable", server ? Json(server->variable) : Json()},
              {"excluded", report.route && report.route->excluded},
              {"error", report.route ? Json() : Json(report.route.error())}};
}

using CardSetting = std::expected<std::optional<comms_adapter::dingtalk::CardTemplate>, std::string>;

// Reported only when a template is set, so that a fleet without cards sees the report it always
// saw (`send --stream` then sends markdown).
std::optional<std::string> card_line(const CardSetting& card) {
  if (!card) return "unusable: " + card.error();
  if (!*card) return std::nullopt;
  return "streaming into template " + (*card)->id + " (content " + (*card)->content_key + ", status " +
         (*card)->status_key + ")";
}

Json card_json(const CardSetting& card) {
  const auto* configured = card && *card ? &**card : nullptr;
  return Json{{"template", configured ? Json(configured->id) : Json()},
              {"contentKey", configured ? Json(configured->content_key) : Json()},
              {"statusKey", configured ? Json(configured->status_key) : Json()},
              {"error", card ? Json() : Json(card.error())}};
}

std::string credential_line(const Lookup& found) {
  if (!found) return "MISSING — " + found.error();
  return found->source + " (" + std::to_string(text::character_count(found->value)) + " chars)";
}

using Listeners = std::optional<std::expected<std::vector<std::string>, std::string>>;

// How long the report waits for the journal: a person asked, and a database that has not answered
// by then is reported as out of reach.
constexpr auto JOURNAL_PROBE_LIMIT = std::chrono::seconds(10);

// What the journal says, read on one connection: its connected listeners (shown once a journal
// exists, so that a fleet that never listened sees the report it always saw), and whether a newer
// program wrote it.
struct JournalProbe {
  Listeners listeners;
  std::optional<std::string> newer;
  std::vector<std::string> robots{};  // every named robot with rows
};

// Nothing without a fleet home, whose absence the report then names as its error.
using StorePath = std::expected<std::filesystem::path, std::string>;

// The keys of `robot`'s listeners among every robot's.
Listeners listeners_of(const Listeners& every, std::string_view robot) {
  if (!every || !*every) return every;
  std::vector<std::string> keys;
  std::ranges::copy_if(**every, std::back_inserter(keys),
                       [robot](const std::string& key) { return robot_of_listener(key) == robot; });
  return keys;
}

JournalProbe probe_journal(const StorePath& store) {
  if (!store || !messages_exist(*store)) return {};
  auto journal = open_messages(*store, JournalAccess::Read, std::chrono::steady_clock::now() + JOURNAL_PROBE_LIMIT);
  if (!journal) return {std::unexpected(std::move(journal.error())), std::nullopt};
  JournalProbe probe{connected_listeners(*journal, now_secs()), std::nullopt};
  if (auto robots = robots_with_rows(*journal)) probe.robots = std::move(*robots);
  if (auto newer = newer_journal(*journal, journal_name(*store)); newer && *newer) probe.newer = std::move(*newer);
  return probe;
}

// The journal is asked while DingTalk is (the two are independent), so that a host cut off from
// both answers in the time of the longer; without a thread to spare, one after the other.
template <typename Probe>
auto while_probing_the_journal(const StorePath& store, Probe&& probe_dingtalk) {
  std::future<JournalProbe> journal;
  try {
    journal = std::async(std::launch::async, probe_journal, std::cref(store));
  } catch (const std::system_error&) {
    return std::pair{probe_dingtalk(), probe_journal(store)};
  }
  auto dingtalk = probe_dingtalk();
  return std::pair{std::move(dingtalk), journal.get()};
}

std::string listeners_line(const std::expected<std::vector<std::string>, std::string>& keys) {
  if (!keys) return "unknown (" + keys.error() + ")";
  return std::to_string(keys->size()) + " connected (a heartbeat in the journal within the last " +
         std::to_string(HEARTBEAT_FRESHNESS.count()) + " s)";
}

// A PostgreSQL journal: where it is (never the user or a password), and whether opening it worked,
// which reading the heartbeats just tried.
// The PostgreSQL journal's name as it may be shown, none for the SQLite file, or why
// CORVEL_DINGTALK_JOURNAL cannot be used (then the report says so on the journal's line).
using PostgresSetting = std::expected<std::optional<std::string>, std::string>;

std::string postgres_line(const std::string& name, const Listeners& listeners) {
  if (listeners && !*listeners) return name + " (PostgreSQL; cannot be reached: " + (*listeners).error() + ")";
  return name + " (PostgreSQL; reachable)";
}

Json credential_json(std::string_view name, const Lookup& found) {
  return Json{{"name", name},
              {"source", found ? found->source : "missing"},
              {"length", found ? found->value.size() : 0}};
}

// What would keep the robot from working though the report above says ready: each is a line of
// its own in the text, and the JSON's "warnings".
std::vector<std::string> warnings(const std::optional<std::string>& allowlist_fault, const JournalProbe& journal,
                                  const Listeners& listeners) {
  std::vector<std::string> found;
  // Only once a journal exists, so that the report of a fleet that never listened stays as it was.
  if (listeners && *listeners && (*listeners)->empty()) {
    found.push_back("no listener is connected, so nothing is being recorded — run `corvel-dingtalk listen`, or "
                    "`corvel-dingtalk service install` to keep one running");
  }
  if (allowlist_fault) found.push_back(*allowlist_fault + " — inbox refuses to drain until it is mended");
  if (journal.newer) found.push_back(*journal.newer + " — listen and inbox refuse it: run the newer corvel-dingtalk");
  return found;
}

// One robot's part of the report: its credentials, whether DingTalk takes them, its allowlist.
struct RobotReport {
  std::string robot;  // "" for the unnamed robot
  Lookup id;
  Lookup secret;
  Readiness readiness;
  LenientAllowlist allowed;
  Listeners listeners{};  // its own listeners', once a journal exists
};

Lookup credential_of(const CredentialLookup& lookup) { return credential(lookup); }

RobotReport report_of(const std::string& robot, const JournalProbe& journal) {
  RobotReport report{robot, credential_of(client_id_of(robot)), credential_of(client_secret_of(robot)), {}, {}};
  report.readiness = readiness(report.id, report.secret);
  report.allowed = allowlist_and_fault(robot);
  report.listeners = listeners_of(journal.listeners, robot);
  return report;
}

// The robots that a DINGTALK_{NAME}_CLIENT_ID in the environment names (the env file's included).
std::vector<std::string> robots_in_environment() {
  constexpr std::string_view PREFIX = "DINGTALK_";
  constexpr std::string_view SUFFIX = "_CLIENT_ID";
  std::vector<std::string> robots;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    std::string_view name(*variable);
    name = name.substr(0, name.find('='));
    if (!name.starts_with(PREFIX) || !name.ends_with(SUFFIX) || name.size() <= PREFIX.size() + SUFFIX.size()) continue;
    std::string robot(name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size()));
    for (char& c : robot) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Only the spelling credentials.cpp makes of a name: upper case in, so no lower case here.
    if (checked_robot_name(robot) && client_id_of(robot).variable == name) robots.push_back(std::move(robot));
  }
  return robots;
}

// Every named robot found in the environment or the journal, by name, each once.
std::vector<std::string> other_robots(const JournalProbe& journal) {
  std::vector<std::string> robots = robots_in_environment();
  robots.insert(robots.end(), journal.robots.begin(), journal.robots.end());
  std::erase(robots, std::string());
  std::ranges::sort(robots);
  robots.erase(std::unique(robots.begin(), robots.end()), robots.end());
  return robots;
}

Json senders_json(const Allowlist& allowed) {
  Json senders = Json::array();
  for (const auto& [staff_id, entry] : allowed.entries()) {
    senders.push_back(Json{{"id", staff_id}, {"role", entry.role.name()}, {"name", string_or_null(entry.name)}});
  }
  return senders;
}

Json credentials_json(const RobotReport& report) {
  return Json::array({credential_json(client_id_of(report.robot).first_key, report.id),
                      credential_json(client_secret_of(report.robot).first_key, report.secret)});
}

// The other robots' reports under "robots", after everything else.
Json robots_json(const std::vector<RobotReport>& others) {
  Json robots = Json::array();
  for (const RobotReport& other : others) {
    Json robot{{"name", other.robot},
               {"ready", other.readiness.ready},
               {"detail", other.readiness.detail},
               {"credentials", credentials_json(other)},
               {"allowed", senders_json(other.allowed.list)}};
    if (other.listeners) robot["listeners"] = *other.listeners ? Json((*other.listeners)->size()) : Json();
    if (other.allowed.fault) robot["warnings"] = Json::array({*other.allowed.fault});
    robots.push_back(std::move(robot));
  }
  return robots;
}

void print_json(const Readiness& robot, const Lookup& id, const Lookup& secret, const Allowlist& allowed,
                const std::string& store, const PostgresSetting& postgres,
                const std::optional<ProxyReport>& proxy, const CardSetting& card, const Listeners& listeners,
                const std::vector<std::string>& warned, const std::string& name,
                const std::vector<RobotReport>& others) {
  Json report{{"ready", robot.ready},
              {"detail", robot.detail},
              {"credentials", Json::array({credential_json(client_id_of(name).first_key, id),
                                           credential_json(client_secret_of(name).first_key, secret)})},
              {"allowed", senders_json(allowed)},
              {"store", text::to_valid_utf8(store)}};
  if (proxy) report["proxy"] = proxy_json(*proxy);
  if (!card || *card) report["cards"] = card_json(card);
  if (!postgres) {
    report["journal"] = Json{{"backend", Json()}, {"name", Json()}, {"reachable", false}, {"error", postgres.error()}};
  } else if (*postgres) {
    report["journal"] = Json{{"backend", "postgresql"}, {"name", **postgres}, {"reachable", !listeners || *listeners}};
  }
  if (listeners) report["listeners"] = *listeners ? Json((*listeners)->size()) : Json();
  if (!warned.empty()) report["warnings"] = warned;
  if (!others.empty()) report["robots"] = robots_json(others);
  std::cout << json_line(report);
}

void print_robot_lines(const Readiness& robot, const Lookup& id, const Lookup& secret, const Allowlist& allowed) {
  const std::string margin(15, ' ');
  std::cout << "client-id      " << credential_line(id) << '\n'
            << "client-secret  " << credential_line(secret) << '\n'
            << "robot          " << (robot.ready ? robot.detail : "NOT READY") << '\n';
  if (!robot.ready) std::cout << margin << robot.detail << '\n';
  if (allowed.empty()) {
    std::cout << "allow          (empty — nobody may reach the fleet over DingTalk)\n";
  }
  for (const auto& [staff_id, entry] : allowed.entries()) {
    std::cout << "allow          " << text::padded(entry.role.name(), 10) << ' ' << text::padded(staff_id, 16) << ' '
              << entry.name.value_or("—") << '\n';
  }
}

// Each other robot's block after the report, headed by its name.
void print_other_robots(const std::vector<RobotReport>& others) {
  for (const RobotReport& other : others) {
    std::cout << "\nrobot-name     " << other.robot << '\n';
    print_robot_lines(other.readiness, other.id, other.secret, other.allowed.list);
    if (other.listeners) std::cout << "listeners      " << listeners_line(*other.listeners) << '\n';
    if (other.allowed.fault) {
      std::cout << "warning        " << *other.allowed.fault << " — inbox refuses to drain until it is mended\n";
    }
  }
}

void print_text(const Readiness& robot, const Lookup& id, const Lookup& secret, const Allowlist& allowed,
                const PostgresSetting& postgres, const std::optional<ProxyReport>& proxy,
                const CardSetting& card, const Listeners& listeners, const std::vector<std::string>& warned) {
  print_robot_lines(robot, id, secret, allowed);
  if (proxy) std::cout << "proxy          " << proxy_line(*proxy) << '\n';
  if (auto line = card_line(card)) std::cout << "cards          " << *line << '\n';
  if (!postgres) {
    std::cout << "journal        unusable: " << postgres.error() << '\n';
  } else if (*postgres) {
    std::cout << "journal        " << postgres_line(**postgres, listeners) << '\n';
  }
  if (listeners) std::cout << "listeners      " << listeners_line(*listeners) << '\n';
  for (const std::string& warning : warned) std::cout << "warning        " << warning << '\n';
}

}  // namespace

VerbResult status(const Args& args) {
  const bool json = has_flag(args, "--json");
  // The robot named, or with none the unnamed one, first and in the report's usual form; with none
  // named, every other robot found follows, a block each.
  auto named = robot_from_environment();
  if (!named) return std::unexpected(named.error());
  const Lookup id = credential(client_id_of(*named));
  const Lookup secret = credential(client_secret_of(*named));
  const StorePath store = messages_path();
  const auto [robot, journal] = while_probing_the_journal(store, [&] { return readiness(id, secret); });
  const LenientAllowlist allowed = allowlist_and_fault();
  if (!store) return std::unexpected(store.error());

  const auto proxy = proxy_report();
  const CardSetting card = comms_adapter::dingtalk::CardTemplate::from_environment();
  const Listeners listeners = listeners_of(journal.listeners, *named);
  // Named only for a PostgreSQL journal, so that the report of a fleet on its file stays as it was.
  // A setting that cannot be used is reported on the journal's line, with the rest of the report.
  const auto configured = postgres_journal();
  PostgresSetting postgres = std::unexpected(configured ? std::string() : configured.error());
  if (configured) postgres = *configured ? std::optional<std::string>(journal_name(*store)) : std::nullopt;
  const std::vector<std::string> warned = warnings(allowed.fault, journal, listeners);
  std::vector<RobotReport> others;
  if (named->empty()) {
    for (const std::string& other : other_robots(journal)) others.push_back(report_of(other, journal));
  }
  if (json) {
    print_json(robot, id, secret, allowed.list, journal_name(*store), postgres, proxy, card, listeners, warned, *named,
               others);
  } else {
    print_text(robot, id, secret, allowed.list, postgres, proxy, card, listeners, warned);
    print_other_robots(others);
  }
  const bool all_ready =
      robot.ready && std::ranges::all_of(others, [](const RobotReport& other) { return other.readiness.ready; });
  return all_ready ? 0 : 1;
}

}  // namespace corvel_dingtalk
