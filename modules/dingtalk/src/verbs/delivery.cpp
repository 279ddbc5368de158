#include "verbs/delivery.hpp"

#include <iostream>

#include "clock.hpp"
#include "comms_adapter/disclose.hpp"
#include "journal/messages.hpp"
#include "runtime.hpp"

namespace corvel_dingtalk {
namespace {

namespace disclose = comms_adapter::disclose;
using comms_adapter::Address;
using comms_adapter::Inbound;
using comms_adapter::Text;

// The journal row of an accepted message: from the robot itself, the recipient kept only in
// the platform id.
Inbound sent_record(const std::string& robot, const std::string& target, const std::string& text,
                    const std::string& send_id) {
  std::int64_t now = now_secs();
  std::string platform_id = target + ":" + (send_id.empty() ? "sent-" + std::to_string(now) : send_id);
  return Inbound{Text{text}, Address{robot, std::nullopt, false}, std::move(platform_id), now, true};
}

std::expected<void, std::string> store_sent(const Inbound& record) {
  auto path = messages_path();
  if (!path) return std::unexpected(path.error());
  auto journal = open_messages(*path);
  if (!journal) return std::unexpected(journal.error());
  auto stored = store_message(*journal, record);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

}  // namespace

VerbResult deliver(comms_adapter::dingtalk::Api& api, const Recipient& to, const std::vector<Outgoing>& parts) {
  const std::string contact = "dingtalk:" + to.target;
  const Address address{to.target, std::nullopt, to.target.starts_with("cid")};
  for (std::size_t delivered = 0; delivered < parts.size(); ++delivered) {
    const Outgoing& part = parts[delivered];
    auto accepted = block_on(comms_adapter::dingtalk::send_robot_message(api, address, part.message));
    if (!accepted) {
      std::string error = accepted.error().render();
      if (parts.size() > 1) {
        error += " (" + std::to_string(delivered) + " of " + std::to_string(parts.size()) + " parts delivered)";
      }
      return std::unexpected(std::move(error));
    }
    // Delivered: a ledger that cannot be updated only means the next message discloses again.
    if (delivered == 0) (void)disclose::record(to.ledger, contact);
    std::cout << "accepted " << accepted->id << std::endl;
    if (auto stored = store_sent(sent_record(api.client_id(), to.target, part.journal_body, accepted->id)); !stored) {
      return std::unexpected(stored.error());
    }
  }
  return 0;
}

}  // namespace corvel_dingtalk
