#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "card_call_budget.hpp"
#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/api.hpp"
#include "comms_adapter/dingtalk/cards.hpp"
#include "verbs/card_record.hpp"

namespace corvel_dingtalk {

// One answer streamed into one AI card: what it goes to, and what is put in front of it.
struct CardAnswer {
  comms_adapter::dingtalk::Api& api;
  const comms_adapter::dingtalk::CardTemplate& card;
  comms_adapter::Address to;
  std::string prefix;  // the disclosure paragraph when it is due, else empty
  CardCallBudget budget;
  // Called once the card has been delivered, with its id: the ledger and the "accepted" line.
  std::function<void(const std::string& out_track_id)> delivered;
  // The journal's record of the open card, and the way its stop button reaches this run; none
  // keeps no record and has no stop.
  CardRecord* record = nullptr;
};

// How a streamed answer ended.
struct CardResult {
  std::optional<std::string> out_track_id;  // none when no card was delivered
  std::string text;                         // what the card shows, before its markdown conversion
  std::optional<std::string> error;         // the run's error line, when it fails
  std::optional<std::string> stopped_by;    // who stopped it with the card's stop button
};

// Reads the answer (standard input when `text` is none, else `text` whole), delivers the card once
// there is text, streams the text so far under the card's pacer and the fleet's budget, and ends
// in a finalising call whatever happens: the end of the input, a broken input, SIGINT, SIGTERM or
// SIGHUP, a tap on the card's stop button (which also closes standard input), or a card that
// refuses an update. A finished card shows the text so far (a stopped one says so); a failed one
// also says where and why the answer broke off. A finalising call that fails is tried again for a
// few seconds; a card that still cannot be finished is the run's error.
boost::asio::awaitable<CardResult> write_card(CardAnswer answer, std::optional<std::string> text);

}  // namespace corvel_dingtalk
