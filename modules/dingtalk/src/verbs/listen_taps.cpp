#include "verbs/listen_taps.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "clock.hpp"
#include "comms_adapter/dingtalk/cards.hpp"
#include "journal/open_cards.hpp"
#include "journal/postgres_engine.hpp"
#include "journal/questions.hpp"
#include "logging.hpp"
#include "pane_text.hpp"
#include "runtime.hpp"
#include "verbs/listen_deadlines.hpp"

namespace corvel_dingtalk {
namespace {

// The taps held while the journal takes none.
constexpr std::size_t MAX_PENDING_TAPS = 1024;

using comms_adapter::dingtalk::Receipt;
using comms_adapter::dingtalk::TapDelivery;

// A decision to show on its card once it has committed.
struct Decided {
  std::string card_id;
  std::string text;
};

}  // namespace

TapDesk::TapDesk(JournalOpener open_journal, CardCalls& card_calls, AskSettings settings, std::string stop_action,
                 Acknowledger acknowledge)
    : open_journal_(std::move(open_journal)),
      card_calls_(card_calls),
      settings_(std::move(settings)),
      stop_action_(std::move(stop_action)),
      acknowledge_(std::move(acknowledge)) {}

bool TapDesk::is_stop(const comms_adapter::dingtalk::wire::CardCallback& tap) const {
  return std::ranges::find(tap.action_ids, stop_action_) != tap.action_ids.end();
}

void TapDesk::take(std::vector<TapDelivery> taps) {
  // Bounded: while the journal takes no taps, those past the bound are let go unacknowledged, and
  // DingTalk pushes them again.
  std::size_t let_go = 0;
  for (auto& tap : taps) {
    if (pending_.size() < MAX_PENDING_TAPS) pending_.push_back(std::move(tap));
    else ++let_go;
  }
  if (let_go > 0) log().warn("{} card tap(s) not taken: {} already wait for the journal", let_go, pending_.size());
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
  // On the store thread: a database that does not answer holds up the taps, never the stores long.
  journal.bound_waits_by(std::chrono::steady_clock::now() + HELPER_JOURNAL_PATIENCE);
  auto transaction = sql::Transaction::begin(journal, sql::Transaction::Kind::Immediate);
  if (!transaction) {
    log().warn("{} card tap(s) wait: {}", pending_.size(), transaction.error());
    return;
  }
  const std::int64_t now = now_secs();
  std::vector<Decided> decided;
  std::vector<std::pair<const TapDelivery*, TapRecord>> outcomes;
  for (const auto& delivery : pending_) {
    const auto& tap = delivery.tap;
    std::expected<TapRecord, std::string> outcome;
    if (is_stop(tap)) {
      auto stopped = record_stop_tap(journal, delivery.receipt.frame_id, tap.out_track_id, tap.user_id, now);
      if (stopped) outcome = TapRecord{*stopped, std::nullopt};
      else outcome = std::unexpected(std::move(stopped.error()));
    } else {
      outcome = record_tap(journal, delivery.receipt.frame_id, tap.out_track_id, tap.user_id,
                           settings_.choice_of(tap.action_ids, tap.params), now);
    }
    if (!outcome) {
      log().warn("{} card tap(s) wait: {}", pending_.size(), outcome.error());
      return;  // rolled back: nothing is acknowledged, all is tried again
    }
    outcomes.emplace_back(&delivery, std::move(*outcome));
  }
  // A waiting `ask`, or the writer of a stopped card, on any host hears of it as of a store, at
  // the commit.
  const bool decides = std::ranges::any_of(outcomes, [](const auto& each) {
    return each.second.outcome == TapOutcome::decided || each.second.outcome == TapOutcome::stopped;
  });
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
  for (const auto& [delivery, record] : outcomes) {
    const auto& tap = delivery->tap;
    const TapOutcome outcome = record.outcome;
    receipts.push_back(delivery->receipt);
    if (outcome == TapOutcome::decided && record.choice) {
      // The question's own choice label, as the transaction journaled it, not the tap's words.
      decided.push_back({tap.out_track_id, *record.choice + " \u2014 " + tap.user_id});
    } else if (outcome == TapOutcome::stopped) {
      log().info("card {}: stopped by {}", pane_name(tap.out_track_id), pane_name(tap.user_id));
    } else if (outcome == TapOutcome::not_asked) {
      log().warn("a tap on card {} by {} ({}): no {} waits for it", pane_name(tap.out_track_id),
                 pane_name(tap.user_id), pane_name(tap.action_ids.front()), is_stop(tap) ? "open card" : "question");
    } else if (outcome != TapOutcome::again) {
      log().warn("a tap on card {} by {} changed nothing ({})", pane_name(tap.out_track_id), pane_name(tap.user_id),
                 outcome_name(outcome));
    }
  }
  pending_.clear();
  acknowledge_(std::move(receipts));
  for (auto& decision : decided) {
    card_calls_.post("showing the decision on card " + decision.card_id,
                     [decision = std::move(decision), key = settings_.decision_key](comms_adapter::dingtalk::Api& api) {
                       auto shown = block_on(comms_adapter::dingtalk::set_card_variable(
                           api, decision.card_id, key, decision.text, "showing the decision"));
                       if (!shown) log().warn("card {}: {}", decision.card_id, shown.error().error.render());
                     });
  }
}

}  // namespace corvel_dingtalk
