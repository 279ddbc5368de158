#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comms_adapter/dingtalk/api.hpp"
#include "journal/database.hpp"
#include "comms_adapter/dingtalk/robot_message.hpp"
#include "comms_adapter/disclose.hpp"
#include "verb.hpp"

namespace corvel_dingtalk {

// One message of a send, and the text its journal row keeps.
struct Outgoing {
  comms_adapter::dingtalk::RobotMessage message;
  std::string journal_body;
  bool discloses = false;  // it carries the AI disclosure: announced once it went out
};

// Where a send goes, which robot sends it, and what it is written down in.
struct Recipient {
  std::string target;             // a staff id, or an open conversation id ("cid…")
  std::filesystem::path ledger;   // the disclosure ledger's directory
  std::optional<comms_adapter::Quote> answering{};  // the received message a reply answers
  std::string robot{};            // the fleet's robot that sends; empty: the unnamed one

  // The conversation's key in the disclosure ledger: "dingtalk:{target}" for the unnamed robot,
  // "dingtalk/{robot}:{target}" for a named one, so that each robot discloses on its own first
  // contact (a robot's name has no ':' and the platform's name no '/').
  std::string ledger_key() const;
};

// The recipient `target` of the robot CORVEL_DINGTALK_ROBOT names, with the fleet's disclosure
// ledger.
std::expected<Recipient, std::string> recipient(const std::string& target);
// The same, sent by `robot` whatever CORVEL_DINGTALK_ROBOT says.
std::expected<Recipient, std::string> recipient(const std::string& target, const std::string& robot);

// The OpenAPI client of the robot that sends to `to`, from its credentials.
std::expected<std::unique_ptr<comms_adapter::dingtalk::Api>, std::string> connect_robot(const Recipient& to);
// The same for the robot `robot`.
std::expected<std::unique_ptr<comms_adapter::dingtalk::Api>, std::string> connect_robot(std::string_view robot);

// The disclosure ledger's verdict for `text`.
comms_adapter::disclose::Enforced disclosed(const Recipient& to, std::string_view text);

// The AI disclosure a card opens with when it is due (a paragraph of its own; else nothing), and
// what the card's delivery notes: the contact in the ledger, and the notice.
struct CardDisclosure {
  std::string prefix;
  std::filesystem::path ledger;
  std::string contact;
  // Called once the card has gone out. A ledger that cannot be updated only means the next
  // message discloses again.
  void delivered() const;
};
CardDisclosure card_disclosure(const Recipient& to);

// "disclosure prepended (first contact in 24h)" on standard error: said once the message that
// carries it has gone out.
void announce_disclosure();

// Whether the journal can take a send's rows (see deliver); the error ends "— nothing was sent".
std::expected<void, std::string> check_sent_journal();

// The line that tells a recipient an AI takes part, as a message of its own.
Outgoing disclosure_message();

// How a text goes out: the message form of one part.
using MessageForm = std::function<comms_adapter::dingtalk::RobotMessage(std::string_view)>;

// `text` in as many parts of `form` as its size needs; each journal row keeps its part's text.
// The text is cut as its author wrote it; a disclosure that is due then opens the first part when
// that part still fits with it, and goes as a message of its own before the parts otherwise.
std::vector<Outgoing> text_parts(const Recipient& to, const std::string& text, const MessageForm& form,
                                 comms_adapter::dingtalk::Markup markup);

// Writes the journal row of a send the platform accepted with `send_id`, whose text is `body`; a
// failure says that the message was delivered.
std::expected<void, std::string> journal_send(const std::string& robot, const Recipient& to, const std::string& body,
                                              const std::string& send_id);
// The same on a journal connection the caller holds open: a run that has one pays no second
// connection (on PostgreSQL a login, some 10-20 ms) for the row.
std::expected<void, std::string> journal_send(sql::Database& journal, const std::string& robot, const Recipient& to,
                                              const std::string& body, const std::string& send_id);

// How an accepted part is reported on standard output: "accepted {id}", or with --json one line
// {"accepted":id,"part":n,"parts":total}.
enum class AcceptedLines { text, json };

// Delivers one part; the platform's id for it. It may change the part as it goes (a reply that can
// no longer @-mention drops the mention), and the journal row keeps the part as delivered.
using Courier = std::function<std::expected<comms_adapter::Sent, comms_adapter::Error>(Outgoing&)>;

// Sends `parts` in order to `to` as the robot `robot`. The journal is opened and tried first: one
// that cannot take the rows (a newer schema, a read-only folder, a full disk, a fleet home that is
// no directory) refuses the send with nothing sent. Each accepted part prints "accepted {id}"
// and gets its journal row (answering `to.answering`, when set) before the next is sent; the first
// one also updates the disclosure ledger. A throttled part is tried again (throttled_retry.hpp).
// A refusal, or a journal that cannot be written within 30 s (which says the part was delivered),
// stops the run: with more than one part, its line ends with how many were delivered.
VerbResult deliver(const Courier& courier, const std::string& robot, const Recipient& to,
                   const std::vector<Outgoing>& parts, AcceptedLines lines = AcceptedLines::text);

// The same through the OpenAPI's robot sends.
VerbResult deliver(comms_adapter::dingtalk::Api& api, const Recipient& to, const std::vector<Outgoing>& parts,
                   AcceptedLines lines = AcceptedLines::text);

}  // namespace corvel_dingtalk
