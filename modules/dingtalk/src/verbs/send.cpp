#include "verbs/send.hpp"

#include <cstdio>
#include <iostream>

#include "args.hpp"
#include "clock.hpp"
#include "comms_adapter/dingtalk/stream.hpp"
#include "comms_adapter/disclose.hpp"
#include "credentials.hpp"
#include "fleet_home.hpp"
#include "journal/messages.hpp"
#include "private_files.hpp"
#include "runtime.hpp"

namespace corvel_dingtalk {
namespace {

namespace disclose = comms_adapter::disclose;
using comms_adapter::Address;
using comms_adapter::Inbound;
using comms_adapter::Outbound;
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

VerbResult send(const Args& args) {
  Args words = positionals(args);
  if (words.size() < 2) return std::unexpected("usage: dingtalk send <staff-id|cid…> \"<text>\"");
  const std::string& target = words[0];
  auto home = fleet_home();
  if (!home) return std::unexpected(home.error());

  const auto ledger = *home / "config";
  const std::string contact = "dingtalk:" + target;
  const auto ledger_file = ledger / disclose::LEDGER_FILE;
  keep_private(ledger_file, {ledger_file});
  auto outgoing = disclose::enforce(ledger, contact, words[1]);
  if (outgoing.disclosed) std::fputs("disclosure prepended (first contact in 24h)\n", stderr);

  auto robot = credentials();
  if (!robot) return std::unexpected(robot.error());
  comms_adapter::dingtalk::DingTalkChannel channel(robot->client_id, robot->client_secret);
  Outbound message{Text{outgoing.text}, Address{target, std::nullopt, target.starts_with("cid")}};
  auto accepted = block_on(channel.send(message));
  if (!accepted) return std::unexpected(accepted.error().render());

  // Delivered: a ledger that cannot be updated only means the next message discloses again.
  (void)disclose::record(ledger, contact);
  std::cout << "accepted " << accepted->id << '\n';
  if (auto stored = store_sent(sent_record(robot->client_id, target, outgoing.text, accepted->id)); !stored) {
    return std::unexpected(stored.error());
  }
  return 0;
}

}  // namespace corvel_dingtalk
