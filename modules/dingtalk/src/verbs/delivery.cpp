#include "verbs/delivery.hpp"

#include <sys/statvfs.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>

#include "clock.hpp"
#include "comms_adapter/dingtalk/http_client.hpp"
#include "credentials.hpp"
#include "fleet_home.hpp"
#include "journal/messages.hpp"
#include "json_output.hpp"
#include "private_files.hpp"
#include "robot.hpp"
#include "runtime.hpp"
#include "throttled_retry.hpp"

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
  record.robot = to.robot;
  return record;
}

// The room a send's rows need on the journal's disk, with its write-ahead log and a margin.
constexpr std::uintmax_t ROOM_FOR_A_SEND = 256 * 1024;

// Whether a row could be written: the write lock taken and a row of `meta` written, then rolled
// back, so that a read-only file or folder is found before anything is sent.
std::expected<void, std::string> try_a_write(sql::Database& journal) {
  auto transaction = sql::Transaction::begin(journal, sql::Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  return journal.execute(
      "INSERT INTO meta (key, value) VALUES ('write_check', '') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
}

// A journal file on a disk that is (nearly) full would take the send and then refuse its row.
std::expected<void, std::string> room_for_a_send(const std::filesystem::path& path) {
  auto postgres = postgres_journal();
  if (!postgres || *postgres) return {};
  // statvfs, not std::filesystem::space: libc++ 16 (macOS's) reports a full disk's 0 free blocks as
  // the largest number, taking the product 0 for an overflow.
  struct statvfs disk {};
  if (statvfs(path.parent_path().c_str(), &disk) != 0) return {};
  const std::uintmax_t available = static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize;
  if (available >= ROOM_FOR_A_SEND) return {};
  return std::unexpected("the disk holding " + path.parent_path().string() + " is full (" +
                         std::to_string(available / 1024) + " KiB free)");
}

// A journal failure after DingTalk accepted the part: a script must not send it again.
std::string not_journaled(const std::string& error, const std::string& send_id) {
  return error + " — the message was delivered (accepted " + send_id + ") but is not in the journal";
}

// Where the sent parts are written down: opened, and tried, before the first part goes, so that
// a journal that cannot take the rows refuses the send instead of losing its record.
class SentJournal {
 public:
  std::expected<void, std::string> open() {
    auto path = messages_path();
    if (!path) return std::unexpected(path.error());
    auto journal = open_messages(*path);
    if (!journal) return std::unexpected(journal.error());
    journal->set_busy_timeout(static_cast<int>(JOURNAL_WAIT.count()));
    if (auto written = try_a_write(*journal); !written) {
      return std::unexpected("writing to " + journal_name(*path) + ": " + written.error());
    }
    if (auto room = room_for_a_send(*path); !room) return std::unexpected(room.error());
    journal_.emplace(std::move(*journal));
    return {};
  }

  // The row of a part DingTalk accepted as `send_id`; a failure says the message went out.
  std::expected<void, std::string> store(const Inbound& record, const std::string& send_id) {
    if (!journal_) return std::unexpected(not_journaled("the journal is not open", send_id));
    if (auto stored = store_message(*journal_, record); !stored) {
      return std::unexpected(not_journaled(stored.error(), send_id));
    }
    return {};
  }

 private:
  std::optional<sql::Database> journal_;
};

// The line of an accepted part: "accepted {id}", or its JSON record.
void print_accepted(const std::string& id, std::size_t part, std::size_t parts, AcceptedLines lines) {
  if (lines == AcceptedLines::json) {
    std::cout << json_line(OrderedJson{{"accepted", id}, {"part", part}, {"parts", parts}}) << std::flush;
  } else {
    std::cout << "accepted " << id << std::endl;
  }
}

// A send whose request went out and whose answer never came (a time-out, a dropped connection)
// may have been done: a script must not simply send it again.
std::string maybe_delivered(const comms_adapter::Error& error) {
  const std::string& detail = error.detail();
  const bool request_went_out =
      !detail.starts_with("/v1.0/oauth2/") && detail.find(": reading the answer: ") != std::string::npos;
  if (error.kind() != comms_adapter::Error::Kind::Transport || !request_went_out) return "";
  return " — the message may have been delivered: look at `corvel-dingtalk recent --all` or the chat before "
         "sending it again";
}

// Refused before anything is sent: what was refused, and that nothing went.
std::string nothing_sent(const std::string& error) { return error + " — nothing was sent"; }

}  // namespace

std::string Recipient::ledger_key() const {
  return (robot.empty() ? "dingtalk:" : "dingtalk/" + robot + ":") + target;
}

std::expected<Recipient, std::string> recipient(const std::string& target) {
  auto robot = robot_from_environment();
  if (!robot) return std::unexpected(robot.error());
  return recipient(target, *robot);
}

std::expected<Recipient, std::string> recipient(const std::string& target, const std::string& robot) {
  auto home = fleet_home();
  if (!home) return std::unexpected(home.error());
  // Missing is fine (it is made); anything else in its place could hold neither ledger nor journal.
  std::error_code failed;
  if (std::filesystem::exists(*home, failed) && !std::filesystem::is_directory(*home, failed)) {
    return std::unexpected(nothing_sent("the fleet home " + home->string() + " is not a directory"));
  }
  return Recipient{.target = target, .ledger = *home / "config", .robot = robot};
}

std::expected<std::unique_ptr<comms_adapter::dingtalk::Api>, std::string> connect_robot(const Recipient& to) {
  return connect_robot(to.robot);
}

std::expected<std::unique_ptr<comms_adapter::dingtalk::Api>, std::string> connect_robot(std::string_view name) {
  auto robot = credentials(name);
  if (!robot) return std::unexpected(robot.error());
  return std::make_unique<comms_adapter::dingtalk::Api>(robot->client_id, robot->client_secret,
                                                        comms_adapter::dingtalk::ApiOptions::from_environment());
}

disclose::Enforced disclosed(const Recipient& to, std::string_view text) {
  const auto ledger_file = to.ledger / disclose::LEDGER_FILE;
  keep_private(ledger_file, {ledger_file});
  return disclose::enforce(to.ledger, to.ledger_key(), text);
}

CardDisclosure card_disclosure(const Recipient& to) {
  const auto disclosure = disclosed(to, "");
  return CardDisclosure{disclosure.disclosed ? disclosure.text : "", to.ledger, to.ledger_key()};
}

void CardDisclosure::delivered() const {
  (void)disclose::record(ledger, contact);
  if (!prefix.empty()) announce_disclosure();
}

void announce_disclosure() { std::fputs("disclosure prepended (first contact in 24h)\n", stderr); }

Outgoing disclosure_message() {
  const std::string line = disclose::disclosure_line();
  return {comms_adapter::dingtalk::text_message(line), line, true};
}

std::expected<void, std::string> check_sent_journal() {
  SentJournal journal;
  if (auto opened = journal.open(); !opened) return std::unexpected(nothing_sent(opened.error()));
  return {};
}

std::expected<void, std::string> journal_send(const std::string& robot, const Recipient& to, const std::string& body,
                                              const std::string& send_id) {
  SentJournal journal;
  auto opened = journal.open();
  if (!opened) return std::unexpected(not_journaled(opened.error(), send_id));
  return journal.store(sent_record(robot, to, body, send_id), send_id);
}

std::expected<void, std::string> journal_send(sql::Database& journal, const std::string& robot, const Recipient& to,
                                              const std::string& body, const std::string& send_id) {
  if (auto stored = store_message(journal, sent_record(robot, to, body, send_id)); !stored) {
    return std::unexpected(not_journaled(stored.error(), send_id));
  }
  return {};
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
    parts.push_back({std::move(message), std::move(part), outgoing.disclosed && parts.empty()});
  }
  return parts;
}

VerbResult deliver(comms_adapter::dingtalk::Api& api, const Recipient& to, const std::vector<Outgoing>& parts,
                   AcceptedLines lines) {
  const Address address{to.target, std::nullopt, to.target.starts_with("cid")};
  const auto courier = [&](Outgoing& part) {
    return block_on(comms_adapter::dingtalk::send_robot_message(api, address, part.message),
                    "DingTalk to take the message");
  };
  return deliver(courier, api.client_id(), to, parts, lines);
}

VerbResult deliver(const Courier& courier, const std::string& robot, const Recipient& to,
                   const std::vector<Outgoing>& parts, AcceptedLines lines) {
  const std::string contact = to.ledger_key();
  std::size_t delivered = 0;
  // A run that stops part-way says how far it got, whichever step failed.
  auto stopped = [&](std::string error) -> VerbResult {
    if (parts.size() > 1) {
      error += " (" + std::to_string(delivered) + " of " + std::to_string(parts.size()) + " parts delivered)";
    }
    return std::unexpected(std::move(error));
  };
  SentJournal journal;
  if (auto opened = journal.open(); !opened) return std::unexpected(nothing_sent(opened.error()));
  for (Outgoing part : parts) {
    auto accepted = retried_while_throttled("sending", [&] { return courier(part); });
    if (!accepted) return stopped(accepted.error().render() + maybe_delivered(accepted.error()));
    // Delivered: a ledger that cannot be updated only means the next message discloses again.
    if (delivered++ == 0) (void)disclose::record(to.ledger, contact);
    if (part.discloses) announce_disclosure();
    print_accepted(accepted->id, delivered, parts.size(), lines);
    if (auto stored = journal.store(sent_record(robot, to, part.journal_body, accepted->id), accepted->id); !stored) {
      return stopped(std::move(stored.error()));
    }
  }
  return 0;
}

}  // namespace corvel_dingtalk
