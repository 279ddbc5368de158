#include "verbs/status.hpp"

#include <iostream>
#include <variant>

#include "allowlist_file.hpp"
#include "args.hpp"
#include "json_output.hpp"
#include "comms_adapter/dingtalk/stream.hpp"
#include "corvel_core/text.hpp"
#include "credentials.hpp"
#include "journal/messages.hpp"
#include "runtime.hpp"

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
  auto health = block_on(channel.health());
  if (std::holds_alternative<comms_adapter::Healthy>(health)) {
    return {true, "robot " + id->value + " alive (token OK)"};
  }
  if (const auto* degraded = std::get_if<comms_adapter::Degraded>(&health)) return {false, degraded->reason};
  return {false, std::get<comms_adapter::Down>(health).reason};
}

std::string credential_line(const Lookup& found) {
  if (!found) return "MISSING — " + found.error();
  return found->source + " (" + std::to_string(text::character_count(found->value)) + " chars)";
}

Json credential_json(std::string_view name, const Lookup& found) {
  return Json{{"name", name},
              {"source", found ? found->source : "missing"},
              {"length", found ? found->value.size() : 0}};
}

void print_json(const Readiness& robot, const Lookup& id, const Lookup& secret, const Allowlist& allowed,
                const std::filesystem::path& store) {
  Json senders = Json::array();
  for (const auto& [staff_id, entry] : allowed.entries()) {
    senders.push_back(Json{{"id", staff_id}, {"role", entry.role.name()}, {"name", string_or_null(entry.name)}});
  }
  Json report{{"ready", robot.ready},
              {"detail", robot.detail},
              {"credentials", Json::array({credential_json(CLIENT_ID.first_key, id),
                                           credential_json(CLIENT_SECRET.first_key, secret)})},
              {"allowed", std::move(senders)},
              {"store", text::to_valid_utf8(store.string())}};
  std::cout << json_line(report);
}

void print_text(const Readiness& robot, const Lookup& id, const Lookup& secret, const Allowlist& allowed) {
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

}  // namespace

VerbResult status(const Args& args) {
  const bool json = has_flag(args, "--json");
  const Lookup id = credential(CLIENT_ID);
  const Lookup secret = credential(CLIENT_SECRET);
  const Readiness robot = readiness(id, secret);
  const Allowlist allowed = allowlist();
  auto store = messages_path();
  if (!store) return std::unexpected(store.error());

  if (json) {
    print_json(robot, id, secret, allowed, *store);
  } else {
    print_text(robot, id, secret, allowed);
  }
  return robot.ready ? 0 : 1;
}

}  // namespace corvel_dingtalk
