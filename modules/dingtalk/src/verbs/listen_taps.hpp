#pragma once

// What a listener does with the taps on card buttons that reach it (whichever listener DingTalk
// picks, on whichever host). Each tap on a question of the journal is journaled with what it
// decided, in one transaction with the decision (journal/questions), and acknowledged only once
// that has committed, as messages are; a tap on a card that is no question is logged and
// acknowledged. A decision is then shown on its card. Taps whose transaction failed (another
// writer's lock) stay here, unacknowledged, for the next try.

#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ask_settings.hpp"
#include "comms_adapter/dingtalk/api.hpp"
#include "comms_adapter/dingtalk/stream.hpp"
#include "journal/database.hpp"

namespace corvel_dingtalk {

class TapDesk {
 public:
  using Acknowledger = std::function<void(std::vector<comms_adapter::dingtalk::Receipt>)>;

  // A listener that never gets a tap opens no connection for them: the first tap opens one with
  // `open_journal`.
  using JournalOpener = std::function<std::expected<sql::Database, std::string>()>;
  TapDesk(JournalOpener open_journal, std::unique_ptr<comms_adapter::dingtalk::Api> api, AskSettings settings,
          Acknowledger acknowledge);

  void take(std::vector<comms_adapter::dingtalk::TapDelivery> taps);

 private:
  JournalOpener open_journal_;
  std::optional<sql::Database> journal_;
  std::unique_ptr<comms_adapter::dingtalk::Api> api_;
  AskSettings settings_;
  Acknowledger acknowledge_;
  std::vector<comms_adapter::dingtalk::TapDelivery> pending_;
};

}  // namespace corvel_dingtalk
