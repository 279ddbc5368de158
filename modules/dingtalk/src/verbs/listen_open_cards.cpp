#include "verbs/listen_open_cards.hpp"

#include <set>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "comms_adapter/dingtalk/cards.hpp"
#include "journal/open_cards.hpp"
#include "logging.hpp"
#include "pane_text.hpp"
#include "runtime.hpp"
#include "verbs/card_endings.hpp"
#include "verbs/listen_deadlines.hpp"
#include "writer_identity.hpp"

namespace corvel_dingtalk {
namespace {

namespace dingtalk = comms_adapter::dingtalk;

// A claim whose listener did not finish the card (it died, or DingTalk did not answer) may be
// taken over after this long.
constexpr std::int64_t CLAIM_LIFETIME_SECONDS = 120;
constexpr std::string_view WRITER_GONE = "its writer ended before the answer did";

// Whether the writer of `card` is gone, as far as this listener can tell now.
bool writer_gone(const OpenCard& card, const std::optional<std::chrono::steady_clock::duration>& silent_for,
                 std::chrono::seconds silence) {
  switch (writer_state(card.writer)) {
    case WriterState::Running: return false;
    case WriterState::Gone: return true;
    case WriterState::Unknown: return silent_for && *silent_for >= silence;
  }
  return false;
}

// The card's last text, the broke-off line and the failed status; each call tried once here: a
// card that could not be finished is claimed again later.
dingtalk::CardCall finish(dingtalk::Api& api, const OpenCard& card) {
  dingtalk::CardTemplate look;
  look.content_key = card.content_key;
  look.status_key = card.status_key;
  auto streamed = block_on(dingtalk::stream_card(api, look, card.card_id, card.content + broke_off(WRITER_GONE),
                                                 dingtalk::StreamEnd::Finalize),
                           {});
  if (!streamed) return streamed;
  return block_on(dingtalk::set_card_status(api, look, card.card_id, card.failed_status), {});
}

}  // namespace

AbandonedCards::AbandonedCards(JournalOpener open_journal, CardWatchSettings settings, std::string closer,
                               std::string robot)
    : open_journal_(std::move(open_journal)),
      settings_(std::move(settings)),
      closer_(std::move(closer)),
      robot_(robot.empty() ? std::nullopt : std::optional(std::move(robot))) {}

void AbandonedCards::sweep(dingtalk::Api& api) {
  if (!journal_) {
    auto opened = open_journal_();
    if (!opened) {
      log().warn("looking for abandoned cards: {}", opened.error());
      return;
    }
    journal_.emplace(std::move(*opened));
  }
  sql::Database& journal = *journal_;
  journal.bound_waits_by(Clock::now() + HELPER_JOURNAL_PATIENCE);
  auto cards = open_cards(journal);
  if (!cards) {
    log().warn("looking for abandoned cards: {}", cards.error());
    return;
  }
  const auto now = Clock::now();
  std::set<std::string> seen;
  std::vector<OpenCard> gone;
  for (auto& card : *cards) {
    seen.insert(card.card_id);
    // Another app's card, or no card this program made: not this listener's to finish.
    if (card.robot != robot_ || !dingtalk::is_out_track_id(card.card_id)) continue;
    auto [heard, first] = heard_.try_emplace(card.card_id, Heard{card.heard_at, now});
    if (!first && heard->second.heard_at != card.heard_at) heard->second = Heard{card.heard_at, now};
    const auto silent_for = first ? std::nullopt : std::optional(now - heard->second.since);
    if (writer_gone(card, silent_for, settings_.silence)) gone.push_back(std::move(card));
  }
  std::erase_if(heard_, [&seen](const auto& each) { return !seen.contains(each.first); });

  for (const auto& card : gone) {
    journal.bound_waits_by(Clock::now() + HELPER_JOURNAL_PATIENCE);  // each card's statements anew
    auto transaction = sql::Transaction::begin(journal, sql::Transaction::Kind::Immediate);
    if (!transaction) {
      log().warn("claiming card {}: {}", card.card_id, transaction.error());
      return;
    }
    auto claimed = claim_open_card(journal, card.card_id, card.heard_at, closer_, now_secs(), CLAIM_LIFETIME_SECONDS);
    if (!claimed) {
      log().warn("claiming card {}: {}", card.card_id, claimed.error());
      return;
    }
    if (auto committed = transaction->commit(); !committed) {
      log().warn("claiming card {}: {}", card.card_id, committed.error());
      return;
    }
    if (!*claimed) continue;  // its writer spoke meanwhile, or another listener has it
    auto finished = finish(api, card);
    // A card DingTalk refuses (gone, or never delivered) cannot be finished by anyone.
    if (!finished && finished.error().error.kind() != comms_adapter::Error::Kind::Rejected) {
      log().warn("card {} of {} pid {}: {}; tried again later", card.card_id, pane_name(card.writer.host),
                 card.writer.pid, finished.error().error.render());
      continue;
    }
    if (finished) {
      log().warn("card {}: its writer ({} pid {}) is gone; finished it as failed", card.card_id,
                 pane_name(card.writer.host), card.writer.pid);
    } else {
      log().warn("card {}: its writer is gone and DingTalk refuses to finish it: {}", card.card_id,
                 finished.error().error.render());
    }
    journal.bound_waits_by(Clock::now() + HELPER_JOURNAL_PATIENCE);  // after the card's calls
    if (auto closed = close_open_card(journal, card.card_id); !closed) log().warn("card {}: {}", card.card_id, closed.error());
    heard_.erase(card.card_id);
  }
}

}  // namespace corvel_dingtalk
