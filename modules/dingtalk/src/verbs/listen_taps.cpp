#include "verbs/listen_taps.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "clock.hpp"
#include "comms_adapter/dingtalk/cards.hpp"
#include "journal/postgres_engine.hpp"
#include "journal/questions.hpp"
#include "logging.hpp"
#include "pane_text.hpp"
#include "runtime.hpp"

namespace corvel_dingtalk {
namespace {

using comms_adapter::dingtalk::Receipt;
using comms_adapter::dingtalk::TapDelivery;

// A decision to show on its card once it has committed.
struct Decided {
  std::string card_id;
  std::string text;
};

}  // namespace

TapDesk::TapDesk(JournalOpener open_journal, std::unique_ptr<comms_adapter::dingtalk::Api> api, AskSettings settings,
                 Acknowledger acknowledge)
    : open_journal_(std::move(open_journal)),
      api_(std::move(api)),
      settings_(std::move(settings)),
      acknowledge_(std::move(acknowledge)) {}

void TapDesk::take(std::vector<TapDelivery> taps) {
  for (auto& tap : taps) pending_.push_back(std::move(tap));
  if (pending_.empty()) return;
  if (!journal_) {
    auto opened = open_journal_();
    if (!opened) {
      log().warn("{} card tap(s) wait: {}", pending_.size(), opened.error());
      return;
    }
    journal_.emplace(std::move(*opened));
  }
  sql::Database& journal = *journal_;

  auto transaction = sql::Transaction::begin(journal, sql::Transaction::Kind::Immediate);
  if (!transaction) {
    log().warn("{} card tap(s) wait: {}", pending_.size(), transaction.error());
    return;
  }
  const std::int64_t now = now_secs();
  std::vector<Decided> decided;
  std::vector<std::pair<const TapDelivery*, TapOutcome>> outcomes;
  for (const auto& delivery : pending_) {
    const auto& tap = delivery.tap;
    auto outcome = record_tap(journal, delivery.receipt.frame_id, tap.out_track_id, tap.user_id,
                              settings_.choice_of(tap.action_ids, tap.params), now);
    if (!outcome) {
      log().warn("{} card tap(s) wait: {}", pending_.size(), outcome.error());
      return;  // rolled back: nothing is acknowledged, all is tried again
    }
    outcomes.emplace_back(&delivery, *outcome);
  }
  // A waiting `ask` on any host hears of a decision as of a store, at the commit.
  const bool decides = std::ranges::any_of(outcomes, [](const auto& each) { return each.second == TapOutcome::decided; });
  if (decides && journal.backend() == sql::Backend::PostgreSQL) {
    if (auto announced = sql::announce_store(journal); !announced) {
      log().warn("{} card tap(s) wait: {}", pending_.size(), announced.error());
      return;
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    log().warn("{} card tap(s) wait: {}", pending_.size(), committed.error());
    return;
  }

  std::vector<Receipt> receipts;
  for (const auto& [delivery, outcome] : outcomes) {
    const auto& tap = delivery->tap;
    receipts.push_back(delivery->receipt);
    if (outcome == TapOutcome::decided) {
      // The question's own choice label, as journaled: read back rather than taken from the tap.
      auto question = find_question(journal, tap.out_track_id);
      if (question && *question && (*question)->answer) {
        decided.push_back({tap.out_track_id, (*question)->answer->choice + " \u2014 " + tap.user_id});
      }
    } else if (outcome == TapOutcome::not_asked) {
      log().warn("a tap on card {} by {} ({}): no question waits for it", pane_name(tap.out_track_id),
                 pane_name(tap.user_id), pane_name(tap.action_ids.front()));
    } else if (outcome != TapOutcome::again) {
      log().warn("a tap on card {} by {} changed nothing ({})", pane_name(tap.out_track_id), pane_name(tap.user_id),
                 outcome_name(outcome));
    }
  }
  pending_.clear();
  acknowledge_(std::move(receipts));
  for (const auto& decision : decided) {
    auto shown = block_on(comms_adapter::dingtalk::set_card_variable(*api_, decision.card_id, settings_.decision_key,
                                                                     decision.text, "showing the decision"),
                          "DingTalk to update the card");
    if (!shown) log().warn("card {}: {}", decision.card_id, shown.error().error.render());
  }
}

}  // namespace corvel_dingtalk
