#include "verbs/send_stream.hpp"

#include <cstdio>
#include <iostream>

#include "args.hpp"
#include "comms_adapter/dingtalk/cards.hpp"
#include "comms_adapter/disclose.hpp"
#include "journal/messages.hpp"
#include "message_input.hpp"
#include "robot.hpp"
#include "runtime.hpp"
#include "verbs/card_writer.hpp"
#include "verbs/delivery.hpp"

namespace corvel_dingtalk {
namespace {

namespace dingtalk = comms_adapter::dingtalk;
namespace disclose = comms_adapter::disclose;

constexpr std::string_view STREAM_USAGE = "usage: dingtalk send --stream <staff-id|cid…> \"<text>\"|-";

// Where the fleet's runs share the card API's rate, which DingTalk counts per app: beside the
// journal, one file per robot.
std::expected<CardCallBudget, std::string> fleet_budget(const std::string& robot) {
  auto journal = messages_path();
  if (!journal) return std::unexpected(journal.error());
  return CardCallBudget(journal->parent_path() / robot_file_name(".card-calls", robot));
}

VerbResult stream_into_card(const dingtalk::CardTemplate& card, const std::string& target,
                            std::optional<std::string> text) {
  auto to = recipient(target);
  if (!to) return std::unexpected(to.error());
  auto budget = fleet_budget(to->robot);
  if (!budget) return std::unexpected(budget.error());
  auto api = connect_robot(*to);
  if (!api) return std::unexpected(api.error());
  if (auto journal = check_sent_journal(); !journal) return std::unexpected(journal.error());
  // The disclosure, when due, opens the card as a paragraph of its own.
  const auto disclosure = disclosed(*to, "");
  const std::string prefix = disclosure.disclosed ? disclosure.text : "";
  const std::string contact = to->ledger_key();
  CardAnswer answer{**api,
                    card,
                    comms_adapter::Address{target, std::nullopt, target.starts_with("cid")},
                    prefix,
                    std::move(*budget),
                    [&](const std::string& id) {
                      // Delivered: a ledger that cannot be updated only means the next message discloses again.
                      (void)disclose::record(to->ledger, contact);
                      if (disclosure.disclosed) announce_disclosure();
                      std::cout << "accepted " << id << std::endl;
                    }};
  const CardResult result = block_on(write_card(std::move(answer), std::move(text)));
  if (result.out_track_id) {
    if (auto stored = journal_send((*api)->client_id(), *to, result.text, *result.out_track_id); !stored) {
      return std::unexpected(result.error.value_or(stored.error()));
    }
  }
  if (result.error) return std::unexpected(*result.error);
  return 0;
}

}  // namespace

VerbResult send_stream(const Args& args, const MarkdownSend& fallback) {
  const Args words = positionals(args);
  if (words.size() < 2) return std::unexpected(std::string(STREAM_USAGE));
  auto card = dingtalk::CardTemplate::from_environment();
  if (!card) return std::unexpected(card.error());
  if (!*card) {
    std::fputs(("corvel-dingtalk: warning: " + std::string(dingtalk::CARD_TEMPLATE_VARIABLE) +
                " is not set: the answer goes as markdown once it is complete\n")
                   .c_str(),
               stderr);
    auto text = message_text(words[1]);
    if (!text) return std::unexpected(text.error());
    return fallback(words[0], *text);
  }
  std::optional<std::string> text;
  if (words[1] != "-") {
    text = words[1];
    if (text->empty()) return std::unexpected(std::string("the text is empty: nothing to send"));
  }
  return stream_into_card(**card, words[0], std::move(text));
}

}  // namespace corvel_dingtalk
