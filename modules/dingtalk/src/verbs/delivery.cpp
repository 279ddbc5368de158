#include "verbs/delivery.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>

#include "clock.hpp"
#include "comms_adapter/dingtalk/http_client.hpp"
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
using comms_adapter::Text;

// How long a journal write waits out another process's lock: as long as any other step of a
// send may take, so a busy journal does not cut a long send short sooner than the network would.
constexpr std::chrono::milliseconds JOURNAL_WAIT = comms_adapter::dingtalk::DEFAULT_STEP_TIMEOUT;

// The journal row of an accepted message: from the robot itself, the recipient kept only in
// the platform id.
Inbound sent_record(const std::string& robot, const Recipient& to, const std::string& text,
                    const std::string& send_id) {
  std::int64_t now = now_secs();
  std::string platform_id = to.target + ":" + (send_id.empty() ? "sent-" + std::to_string(now) : send_id);
  Inbound record{Text{text}, Address{robot, std::nullopt, false}, std::move(platform_id), now, true};
  record.reply_to = to.answering;
  return record;
}

// Where the sent parts are written down: opened when the first part has been accepted, then kept
// for the others.
class SentJournal {
 public:
  std::expected<void, std::string> store(const Inbound& record) {
    if (!journal_) {
      auto path = messages_path();
      if (!path) return std::unexpected(path.error());
      auto journal = open_messages(*path);
      if (!journal) return std::unexpected(journal.error());
      journal->set_busy_timeout(static_cast<int>(JOURNAL_WAIT.count()));
      journal_.emplace(std::move(*journal));
    }
    auto stored = store_message(*journal_, record);
    if (!stored) return std::unexpected(stored.error());
    return {};
  }

 private:
  std::optional<sql::Database> journal_;
};

}  // namespace

std::expected<Recipient, std::string> recipient(const std::string& target) {
  auto home = fleet_home();
  if (!home) return std::unexpected(home.error());
  return Recipient{target, *home / "config"};
}

std::expected<std::unique_ptr<comms_adapter::dingtalk::Api>, std::string> connect_robot() {
  auto robot = credentials();
  if (!robot) return std::unexpected(robot.error());
  return std::make_unique<comms_adapter::dingtalk::Api>(robot->client_id, robot->client_secret,
                                                        comms_adapter::dingtalk::ApiOptions::from_environment());
}

disclose::Enforced disclosed(const Recipient& to, std::string_view text) {
  const auto ledger_file = to.ledger / disclose::LEDGER_FILE;
  keep_private(ledger_file, {ledger_file});
  auto outgoing = disclose::enforce(to.ledger, "dingtalk:" + to.target, text);
  if (outgoing.disclosed) std::fputs("disclosure prepended (first contact in 24h)\n", stderr);
  return outgoing;
}

Outgoing disclosure_message() {
  return {comms_adapter::dingtalk::text_message(disclose::DISCLOSURE_LINE), std::string(disclose::DISCLOSURE_LINE)};
}

std::expected<void, std::string> journal_send(const std::string& robot, const Recipient& to, const std::string& body,
                                              const std::string& send_id) {
  SentJournal journal;
  return journal.store(sent_record(robot, to, body, send_id));
}

std::vector<Outgoing> text_parts(const Recipient& to, const std::string& text, const MessageForm& form,
                                 comms_adapter::dingtalk::Markup markup) {
  namespace dingtalk = comms_adapter::dingtalk;
  auto outgoing = disclosed(to, text);
  std::vector<std::string> texts = dingtalk::split_message(text, form, dingtalk::MSG_PARAM_LIMIT, markup);
  std::vector<Outgoing> parts;
  if (outgoing.disclosed) {
    // What the ledger put in front of the text: the line and its paragraph break.
    std::string first = outgoing.text.substr(0, outgoing.text.size() - text.size()) + texts.front();
    if (form(first).param.size() <= dingtalk::MSG_PARAM_LIMIT) {
      texts.front() = std::move(first);
    } else {
      parts.push_back(disclosure_message());
    }
  }
  for (auto& part : texts) {
    dingtalk::RobotMessage message = form(part);
    parts.push_back({std::move(message), std::move(part)});
  }
  return parts;
}

VerbResult deliver(comms_adapter::dingtalk::Api& api, const Recipient& to, const std::vector<Outgoing>& parts) {
  const Address address{to.target, std::nullopt, to.target.starts_with("cid")};
  const auto courier = [&](Outgoing& part) {
    return block_on(comms_adapter::dingtalk::send_robot_message(api, address, part.message));
  };
  return deliver(courier, api.client_id(), to, parts);
}

VerbResult deliver(const Courier& courier, const std::string& robot, const Recipient& to,
                   const std::vector<Outgoing>& parts) {
  const std::string contact = "dingtalk:" + to.target;
  std::size_t delivered = 0;
  // A run that stops part-way says how far it got, whichever step failed.
  auto stopped = [&](std::string error) -> VerbResult {
    if (parts.size() > 1) {
      error += " (" + std::to_string(delivered) + " of " + std::to_string(parts.size()) + " parts delivered)";
    }
    return std::unexpected(std::move(error));
  };
  SentJournal journal;
  for (Outgoing part : parts) {
    auto accepted = courier(part);
    if (!accepted) return stopped(accepted.error().render());
    // Delivered: a ledger that cannot be updated only means the next message discloses again.
    if (delivered++ == 0) (void)disclose::record(to.ledger, contact);
    std::cout << "accepted " << accepted->id << std::endl;
    if (auto stored = journal.store(sent_record(robot, to, part.journal_body, accepted->id)); !stored) {
      return stopped(std::move(stored.error()));
    }
  }
  return 0;
}

}  // namespace corvel_dingtalk
