#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/database.hpp"
#include "journal/questions.hpp"

// The AI cards being streamed, while they are open (schema step 7), so that no card is left
// "typing" when its writer dies without a word (SIGKILL, an out-of-memory kill, a power cut): the
// writer keeps its card's row up to date with what the card shows, and a listener finishes the
// card of a writer that is gone. The row also carries a stop tap's decision to the writer,
// whichever listener the tap reached.
namespace corvel_dingtalk {

// Who writes a card: the process, on which host, since when (writer_identity.hpp).
struct CardWriter {
  std::string host;
  std::int64_t pid = 0;
  std::string start;
};

struct OpenCard {
  std::string card_id;
  std::optional<std::string> robot;  // the app the card was delivered by; none: the unnamed robot
  std::string to_id;
  std::string content_key;
  std::string status_key;
  std::string failed_status;
  std::map<std::string, std::string> stoppers;  // staff id → why they may stop it ("recipient", "owner", "asker")
  std::string content;                          // what the card shows, as last streamed
  CardWriter writer;
  std::int64_t opened_at = 0;
  std::int64_t heard_at = 0;
  std::optional<std::string> stopped_by;
  std::optional<std::string> closer;  // the listener finishing it
  std::int64_t claimed_at = 0;
};

std::expected<void, std::string> insert_open_card(sql::Database& database, const OpenCard& card);

// The writer's word: the card shows `content` now. False when the card is no longer open to it
// (a listener took it for abandoned and finished it).
std::expected<bool, std::string> note_card_content(sql::Database& database, std::string_view card_id,
                                                   std::string_view content, std::int64_t now);

// The card is finished, by its writer or by a listener: its row goes.
std::expected<void, std::string> close_open_card(sql::Database& database, std::string_view card_id);

// Who stopped the card with its stop button, if anyone; none also when the card is not open.
std::expected<std::optional<std::string>, std::string> card_stopped_by(sql::Database& database,
                                                                       std::string_view card_id);

// One tap on the stop button of card `card_id` by `user_id`, carried by frame `frame_id`:
// journaled, and stopping the card when `user_id` may (decided, with the stop in the card's row;
// refused; late, when it was stopped or taken over before; again; not_asked, for no open card).
// Run it inside a transaction.
std::expected<TapOutcome, std::string> record_stop_tap(sql::Database& database, std::string_view frame_id,
                                                       std::string_view card_id, std::string_view user_id,
                                                       std::int64_t now);

// Every open card, oldest first.
std::expected<std::vector<OpenCard>, std::string> open_cards(sql::Database& database);

// Claims the finishing of `card_id` for `closer`, when its writer has not been heard from since
// `heard_at` and no other listener holds a claim younger than `claim_lifetime` seconds. True when
// this claim holds; on PostgreSQL two listeners' claims wait for each other on the row, so one wins.
std::expected<bool, std::string> claim_open_card(sql::Database& database, std::string_view card_id,
                                                 std::int64_t heard_at, std::string_view closer, std::int64_t now,
                                                 std::int64_t claim_lifetime);

}  // namespace corvel_dingtalk
