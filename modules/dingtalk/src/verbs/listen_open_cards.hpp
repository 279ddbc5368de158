#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "card_watch_settings.hpp"
#include "comms_adapter/dingtalk/api.hpp"
#include "journal/database.hpp"

// What a listener does for the AI cards whose writer is gone (journal/open_cards): a `send
// --stream` killed without a word (SIGKILL, an out-of-memory kill, a power cut) leaves its card
// "typing" for ever, unless someone finishes it. Every few seconds a listener looks at the open
// cards; a card whose writer ended on this machine (writer_identity), or from whose writer nothing
// came for CORVEL_DINGTALK_CARD_SILENCE (as this listener's own clock measures it, so that
// another host's clock cannot make a live writer look silent), is claimed in the journal, so
// that of several listeners one finishes it, and finished with its last text, the broke-off line
// and the failed status; then its record goes. A writer that runs on this machine is never taken
// for gone, however silent.
namespace corvel_dingtalk {

class AbandonedCards {
 public:
  using JournalOpener = std::function<std::expected<sql::Database, std::string>()>;
  // `robot`: the app this listener serves ("" for the unnamed one); only its cards are looked at.
  AbandonedCards(JournalOpener open_journal, CardWatchSettings settings, std::string closer, std::string robot);

  // One look at the open cards, finishing those whose writer is gone. On the card-call thread.
  void sweep(comms_adapter::dingtalk::Api& api);

 private:
  using Clock = std::chrono::steady_clock;
  // When this listener first saw a card's writer's latest word.
  struct Heard {
    std::int64_t heard_at;
    Clock::time_point since;
  };

  JournalOpener open_journal_;
  std::optional<sql::Database> journal_;
  CardWatchSettings settings_;
  std::string closer_;
  std::optional<std::string> robot_;  // as open_cards records it: none for the unnamed robot
  std::map<std::string, Heard> heard_;
};

}  // namespace corvel_dingtalk
