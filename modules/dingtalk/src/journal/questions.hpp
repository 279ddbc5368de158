#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/database.hpp"

// The questions `ask` puts to people and the taps on them (schema step 5). A question is decided
// once: the first tap by one of its answerers on one of its choices, before it expires, sets its
// answer, inside the transaction that journals the tap; every other tap is journaled with what it
// changed (nothing).
namespace corvel_dingtalk {

struct QuestionAnswer {
  std::string choice;
  std::string by;    // the staff id
  std::string role;  // their role as the question names it
  std::int64_t at = 0;
};

struct Question {
  std::string card_id;
  std::string to_id;
  std::string question;
  std::vector<std::string> choices;
  std::map<std::string, std::string> answerers;  // staff id → role
  std::string form;                              // "card", or "text" for the markdown fallback
  std::int64_t asked_at = 0;
  std::int64_t expires_at = 0;
  std::optional<QuestionAnswer> answer;
  bool expired = false;
};

// People by staff id with what each is to a question or a card (a role, a reason), as the JSON
// text of an object the journal keeps them in; a text that is not one reads as nobody.
std::map<std::string, std::string> read_people(const std::string& text);
std::string people_text(const std::map<std::string, std::string>& people);

std::expected<void, std::string> insert_question(sql::Database& database, const Question& question);
std::expected<std::optional<Question>, std::string> find_question(sql::Database& database, std::string_view card_id);

// What a tap did.
enum class TapOutcome {
  decided,     // it gave the question its answer
  refused,     // by someone who may not answer it
  late,        // the question was answered or had expired already
  no_choice,   // it named none of the question's choices
  again,       // its frame was journaled before (DingTalk pushed it again)
  not_asked,   // on a card that is no question of this journal (no open card, for a stop)
  stopped,     // it stopped a streamed answer (open_cards.hpp)
};
std::string_view outcome_name(TapOutcome outcome);

// What a tap did, and the question's own label of the choice it named (as journaled), if any.
struct TapRecord {
  TapOutcome outcome;
  std::optional<std::string> choice;
};

// One tap on card `card_id` by `user_id` naming choice `index` (from 1; none when it named none),
// carried by frame `frame_id`: journaled, and deciding the question when it may. Run it inside a
// transaction; on PostgreSQL two listeners' taps on one question wait for each other on its row,
// so only one decides.
std::expected<TapRecord, std::string> record_tap(sql::Database& database, std::string_view frame_id,
                                                 std::string_view card_id, std::string_view user_id,
                                                 std::optional<std::int64_t> index, std::int64_t now);

// A question asked as text (no card template): the first message of one of its answerers in its
// chat since it was asked (before it expired) that names a choice, by its number or its label
// (white space around it and ASCII case aside), decides it, once. True when it now has an answer.
std::expected<bool, std::string> decide_by_message(sql::Database& database, const Question& question);

// The question a send of the robot asked, by the send's journal id ("{target}:{id}"), if any.
std::expected<std::optional<Question>, std::string> question_of_send(sql::Database& database,
                                                                     std::string_view platform_id);

// Marks an unanswered question expired; false when it had its answer first.
std::expected<bool, std::string> expire_question(sql::Database& database, std::string_view card_id);

}  // namespace corvel_dingtalk
