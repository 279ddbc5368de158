#pragma once

// What a listener does with the taps on card buttons that reach it (whichever listener DingTalk
// picks, on whichever host). Each tap on a question of the journal is journaled with what it
// decided, in one transaction with the decision (journal/questions), and acknowledged only once
// that has committed, as messages are; a tap on a card that is no question is logged and
// acknowledged. A decision is then shown on its card, by the card-call thread. A tap on the stop
// button of a streamed card is journaled the same way, with the stop in the card's record
// (journal/open_cards), which the card's writer watches. Taps whose transaction failed (another
// writer's lock) stay here, unacknowledged, for the next try.

#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ask_settings.hpp"
#include "comms_adapter/dingtalk/stream.hpp"
#include "journal/database.hpp"
#include "verbs/listen_card_calls.hpp"

namespace corvel_dingtalk {

class TapDesk {
 public:
  using Acknowledger = std::function<void(std::vector<comms_adapter::dingtalk::Receipt>)>;

  // A listener that never gets a tap opens no connection for them: the first tap opens one with
  // `open_journal`.
  using JournalOpener = std::function<std::expected<sql::Database, std::string>()>;
  // `stop_action`: the action id of a streamed card's stop button.
  TapDesk(JournalOpener open_journal, CardCalls& card_calls, AskSettings settings, std::string stop_action,
          Acknowledger acknowledge);

  void take(std::vector<comms_adapter::dingtalk::TapDelivery> taps);

 private:
  // Whether `tap` is on a streamed card's stop button.
  bool is_stop(const comms_adapter::dingtalk::wire::CardCallback& tap) const;

  JournalOpener open_journal_;
  std::optional<sql::Database> journal_;
  CardCalls& card_calls_;
  AskSettings settings_;
  std::string stop_action_;
  Acknowledger acknowledge_;
  std::vector<comms_adapter::dingtalk::TapDelivery> pending_;
};

}  // namespace corvel_dingtalk
