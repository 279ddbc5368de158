#include "verbs/send_stream.hpp"

#include <cstdio>
#include <iostream>

#include "allowlist_file.hpp"
#include "args.hpp"
#include "card_watch_settings.hpp"
#include "comms_adapter/dingtalk/cards.hpp"
#include "journal/messages.hpp"
#include "message_input.hpp"
#include "robot.hpp"
#include "runtime.hpp"
#include "verbs/card_writer.hpp"
#include "verbs/delivery.hpp"
#include "writer_identity.hpp"
#include "standard_output.hpp"

namespace corvel_dingtalk {
namespace {

namespace dingtalk = comms_adapter::dingtalk;

// Where the fleet's runs share the card API's rate, which DingTalk counts per app: beside the
// journal, one file per robot.
std::expected<CardCallBudget, std::string> fleet_budget(const std::string& robot) {
  auto journal = messages_path();
  if (!journal) return std::unexpected(journal.error());
  return CardCallBudget(journal->parent_path() / robot_file_name(".card-calls", robot));
}

// Who may stop the answer with the card's stop button: the recipient of a one-to-one card; in a
// group, the allowlist's owners and the one who asked.
std::map<std::string, std::string> stoppers(const std::string& target, const std::optional<std::string>& asker) {
  std::map<std::string, std::string> may_stop;
  if (!target.starts_with("cid")) {
    may_stop.emplace(target, "recipient");
  } else {
    const Allowlist list = allowlist();
    for (const auto& [id, entry] : list.entries()) {
      if (entry.role == corvel_core::config::senders::Role::Owner) may_stop.emplace(id, "owner");
    }
  }
  if (asker && !asker->empty()) may_stop.emplace(*asker, "asker");
  return may_stop;
}

VerbResult stream_into_card(const dingtalk::CardTemplate& card, const std::string& target,
                            std::optional<std::string> text, const std::optional<std::string>& asker) {
  auto to = recipient(target);
  if (!to) return std::unexpected(to.error());
  auto watching = CardWatchSettings::from_environment();
  if (!watching) return std::unexpected(watching.error());
  auto budget = fleet_budget(to->robot);
  if (!budget) return std::unexpected(budget.error());
  auto api = connect_robot(*to);
  if (!api) return std::unexpected(api.error());
  if (auto journal = check_sent_journal(); !journal) return std::unexpected(journal.error());
  OpenCard open_card;
  if (!to->robot.empty()) open_card.robot = to->robot;
  open_card.to_id = target;
  open_card.content_key = card.content_key;
  open_card.status_key = card.status_key;
  open_card.failed_status = card.statuses.failed;
  open_card.stoppers = stoppers(target, asker);
  open_card.writer = this_writer();
  auto record = CardRecord::open(std::move(open_card), watching->word_interval());
  if (!record) return std::unexpected(record.error());
  // The disclosure, when due, opens the card as a paragraph of its own.
  const CardDisclosure disclosure = card_disclosure(*to);
  CardAnswer answer{**api,
                    card,
                    comms_adapter::Address{target, std::nullopt, target.starts_with("cid")},
                    disclosure.prefix,
                    std::move(*budget),
                    [&](const std::string& id) {
                      disclosure.delivered();
                      std::cout << "accepted " << id << std::endl;
                    },
                    record->get()};
  const CardResult result = block_on(write_card(std::move(answer), std::move(text)));
  if (result.out_track_id) {
    if (auto stored = journal_send((*api)->client_id(), *to, result.text, *result.out_track_id); !stored) {
      return std::unexpected(result.error.value_or(stored.error()));
    }
  }
  if (result.error) return std::unexpected(*result.error);
  if (result.stopped_by) {
    std::fprintf(stderr, "corvel-dingtalk: %s stopped the answer; the card shows it as far as it went\n",
                 result.stopped_by->c_str());
    return STOPPED_BY_PERSON;
  }
  return 0;
}

}  // namespace

VerbResult send_stream(const Args& args, const std::optional<std::string>& asker, const MarkdownSend& fallback) {
  const Args words = positionals(args);
  if (words.size() < 2) return std::unexpected(std::string(STREAM_USAGE));
  auto card = dingtalk::CardTemplate::from_environment();
  if (!card) return std::unexpected(card.error());
  if (!*card) {
    warn(std::string(dingtalk::CARD_TEMPLATE_VARIABLE) + " is not set: the answer goes as markdown once it is complete");
    auto text = message_text(words[1]);
    if (!text) return std::unexpected(text.error());
    return fallback(words[0], *text);
  }
  std::optional<std::string> text;
  if (words[1] != "-") {
    text = words[1];
    if (text->empty()) return std::unexpected(std::string("the text is empty: nothing to send"));
  }
  return stream_into_card(**card, words[0], std::move(text), asker);
}

}  // namespace corvel_dingtalk
