#include "traffic.hpp"

#include <optional>

namespace journal_gen {
namespace {

using corvel_core::config::senders::Role;

constexpr std::int64_t FIRST_AT = 1'700'000'000;

struct Sender {
  const char* id;
  std::optional<std::string> display;
  bool is_group;
};

Sender fleet_sender(std::uint64_t index) {
  switch (index % 10) {
    case 0: return {"staff-owner-1", "Ada Owner", false};
    case 1: return {"staff-owner-2", std::nullopt, false};
    case 2: return {"staff-trusted-1", "Tess Trusted", false};
    case 3: return {"staff-contact-1", "Cole Contact", false};
    case 4: return {"staff-external-1", "Exa External", false};
    case 5: return {"staff-unknown-1", std::nullopt, false};
    case 6: return {"staff-unknown-2", "Una Known", false};
    case 7: return {"cidgroup1:staff-owner-1", "Ada Owner", true};
    case 8: return {"cidgroup1:staff-unknown-3", std::nullopt, true};
    default: return {"cidgroup2:staff-contact-1", "Cole Contact", true};
  }
}

std::int64_t at_of(std::uint64_t index) { return FIRST_AT + static_cast<std::int64_t>(index / 2); }

}  // namespace

corvel_core::config::senders::Allowlist cast_allowlist() {
  corvel_core::config::senders::Allowlist list;
  list.insert("staff-owner-1", Role::Owner, "Ada Owner");
  list.insert("staff-owner-2", Role::Owner, std::nullopt);
  list.insert("staff-trusted-1", Role::Trusted, "Tess Trusted");
  list.insert("staff-contact-1", Role::Contact, "Cole Contact");
  list.insert("staff-external-1", Role::External, std::nullopt);
  return list;
}

comms_adapter::Inbound received(Cast cast, const std::string& prefix, std::uint64_t index) {
  const Sender sender = cast == Cast::OwnerOnly ? Sender{"staff-owner-1", "Ada Owner", false} : fleet_sender(index);
  // Every seventh text is not ASCII, so output paths see UTF-8.
  const std::string text = (index % 7 == 0 ? "你好 — message " : "message ") + std::to_string(index);
  return comms_adapter::Inbound{.body = comms_adapter::Text{text},
                                .from = {.id = sender.id, .display = sender.display, .is_group = sender.is_group},
                                .platform_id = prefix + "-" + std::to_string(index),
                                .at = at_of(index),
                                .from_me = false};
}

comms_adapter::Inbound sent(const std::string& prefix, std::uint64_t index, std::uint64_t after) {
  return comms_adapter::Inbound{.body = comms_adapter::Text{"reply " + std::to_string(index)},
                                .from = {.id = ROBOT_ID, .display = std::nullopt, .is_group = false},
                                .platform_id = "staff-owner-1:" + prefix + "-sent-" + std::to_string(index),
                                .at = at_of(after),
                                .from_me = true};
}

}  // namespace journal_gen
