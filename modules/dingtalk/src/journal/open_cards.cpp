#include "journal/open_cards.hpp"

#include <utility>

namespace corvel_dingtalk {
namespace {

constexpr std::string_view INSERT_CARD =
    "INSERT INTO open_cards (card_id, robot, to_id, content_key, status_key, failed_status, stoppers, content,\n"
    "                        writer_host, writer_pid, writer_start, opened_at, heard_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
// A card a listener has claimed is no longer its writer's: the writer hears so from the count.
constexpr std::string_view NOTE_CONTENT =
    "UPDATE open_cards SET content = ?2, heard_at = ?3 WHERE card_id = ?1 AND closer IS NULL";
constexpr std::string_view DELETE_CARD = "DELETE FROM open_cards WHERE card_id = ?1";
constexpr std::string_view SELECT_STOP = "SELECT stopped_by FROM open_cards WHERE card_id = ?1";
constexpr std::string_view SELECT_CARDS =
    "SELECT card_id, robot, to_id, content_key, status_key, failed_status, stoppers, content, writer_host,\n"
    "       writer_pid, writer_start, opened_at, heard_at, stopped_by, closer, claimed_at\n"
    "  FROM open_cards ORDER BY opened_at, card_id";
constexpr std::string_view SELECT_STOPPERS = "SELECT stoppers FROM open_cards WHERE card_id = ?1";
constexpr std::string_view SELECT_STOP_TAP = "SELECT 1 FROM card_stop_taps WHERE frame_id = ?1";
constexpr std::string_view INSERT_STOP_TAP =
    "INSERT INTO card_stop_taps (frame_id, card_id, user_id, at, outcome) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view STOP_CARD =
    "UPDATE open_cards SET stopped_by = ?2, stopped_at = ?3\n"
    " WHERE card_id = ?1 AND stopped_by IS NULL AND closer IS NULL";
constexpr std::string_view CLAIM_CARD =
    "UPDATE open_cards SET closer = ?3, claimed_at = ?4\n"
    " WHERE card_id = ?1 AND heard_at = ?2 AND (closer IS NULL OR claimed_at < ?4 - ?5)";

std::expected<bool, std::string> has_row(sql::Database& database, std::string_view sql, std::string_view key) {
  auto select = database.prepare(sql);
  if (!select) return std::unexpected(select.error());
  if (auto bound = select->bind(1, key); !bound) return std::unexpected(bound.error());
  return select->step();
}

OpenCard card_of_row(const sql::Statement& row) {
  return OpenCard{
      .card_id = row.column_text(0).value_or(""),
      .robot = row.column_text(1),
      .to_id = row.column_text(2).value_or(""),
      .content_key = row.column_text(3).value_or(""),
      .status_key = row.column_text(4).value_or(""),
      .failed_status = row.column_text(5).value_or(""),
      .stoppers = read_people(row.column_text(6).value_or("")),
      .content = row.column_text(7).value_or(""),
      .writer = CardWriter{row.column_text(8).value_or(""), row.column_int64(9), row.column_text(10).value_or("")},
      .opened_at = row.column_int64(11),
      .heard_at = row.column_int64(12),
      .stopped_by = row.column_text(13),
      .closer = row.column_text(14),
      .claimed_at = row.column_int64(15),
  };
}

}  // namespace

std::expected<void, std::string> insert_open_card(sql::Database& database, const OpenCard& card) {
  auto insert = database.prepare(INSERT_CARD);
  if (!insert) return std::unexpected("recording the open card: " + insert.error());
  const std::string stoppers = people_text(card.stoppers);
  if (auto bound = sql::all_bound({insert->bind(1, std::string_view(card.card_id)), insert->bind(2, card.robot),
                                   insert->bind(3, std::string_view(card.to_id)),
                                   insert->bind(4, std::string_view(card.content_key)),
                                   insert->bind(5, std::string_view(card.status_key)),
                                   insert->bind(6, std::string_view(card.failed_status)),
                                   insert->bind(7, std::string_view(stoppers)),
                                   insert->bind(8, std::string_view(card.content)),
                                   insert->bind(9, std::string_view(card.writer.host)), insert->bind(10, card.writer.pid),
                                   insert->bind(11, std::string_view(card.writer.start)),
                                   insert->bind(12, card.opened_at), insert->bind(13, card.heard_at)});
      !bound) {
    return std::unexpected("recording the open card: " + bound.error());
  }
  if (auto done = insert->run(); !done) return std::unexpected("recording the open card: " + done.error());
  return {};
}

std::expected<bool, std::string> note_card_content(sql::Database& database, std::string_view card_id,
                                                   std::string_view content, std::int64_t now) {
  auto update = database.cached(NOTE_CONTENT.data());
  if (!update) return std::unexpected("recording the card's text: " + update.error());
  sql::Statement& statement = **update;
  if (auto bound = sql::all_bound({statement.bind(1, card_id), statement.bind(2, content), statement.bind(3, now)});
      !bound) {
    return std::unexpected("recording the card's text: " + bound.error());
  }
  auto done = statement.run();
  statement.reset();
  if (!done) return std::unexpected("recording the card's text: " + done.error());
  return database.changes() == 1;
}

std::expected<void, std::string> close_open_card(sql::Database& database, std::string_view card_id) {
  auto remove = database.prepare(DELETE_CARD);
  if (!remove) return std::unexpected("closing the card's record: " + remove.error());
  if (auto bound = remove->bind(1, card_id); !bound) return std::unexpected("closing the card's record: " + bound.error());
  if (auto done = remove->run(); !done) return std::unexpected("closing the card's record: " + done.error());
  return {};
}

std::expected<std::optional<std::string>, std::string> card_stopped_by(sql::Database& database,
                                                                       std::string_view card_id) {
  auto select = database.cached(SELECT_STOP.data());
  if (!select) return std::unexpected("reading the card's record: " + select.error());
  sql::Statement& statement = **select;
  if (auto bound = statement.bind(1, card_id); !bound) return std::unexpected("reading the card's record: " + bound.error());
  auto row = statement.step();
  std::optional<std::string> by = row && *row ? statement.column_text(0) : std::nullopt;
  statement.reset();
  if (!row) return std::unexpected("reading the card's record: " + row.error());
  return by;
}

std::expected<TapOutcome, std::string> record_stop_tap(sql::Database& database, std::string_view frame_id,
                                                       std::string_view card_id, std::string_view user_id,
                                                       std::int64_t now) {
  auto seen = has_row(database, SELECT_STOP_TAP, frame_id);
  if (!seen) return std::unexpected("reading the stop taps: " + seen.error());
  if (*seen) return TapOutcome::again;

  auto cards = database.prepare(SELECT_STOPPERS);
  if (!cards) return std::unexpected("reading the card's record: " + cards.error());
  if (auto bound = cards->bind(1, card_id); !bound) return std::unexpected("reading the card's record: " + bound.error());
  auto row = cards->step();
  if (!row) return std::unexpected("reading the card's record: " + row.error());
  TapOutcome outcome = TapOutcome::not_asked;
  if (*row) {
    const auto stoppers = read_people(cards->column_text(0).value_or(""));
    cards->reset();
    if (!stoppers.contains(std::string(user_id))) {
      outcome = TapOutcome::refused;
    } else {
      auto stop = database.prepare(STOP_CARD);
      if (!stop) return std::unexpected("stopping the card: " + stop.error());
      if (auto bound = sql::all_bound({stop->bind(1, card_id), stop->bind(2, user_id), stop->bind(3, now)}); !bound) {
        return std::unexpected("stopping the card: " + bound.error());
      }
      if (auto done = stop->run(); !done) return std::unexpected("stopping the card: " + done.error());
      outcome = database.changes() == 1 ? TapOutcome::stopped : TapOutcome::late;
    }
  }

  auto insert = database.prepare(INSERT_STOP_TAP);
  if (!insert) return std::unexpected("storing the stop tap: " + insert.error());
  if (auto bound = sql::all_bound({insert->bind(1, frame_id), insert->bind(2, card_id), insert->bind(3, user_id),
                                   insert->bind(4, now), insert->bind(5, outcome_name(outcome))});
      !bound) {
    return std::unexpected("storing the stop tap: " + bound.error());
  }
  if (auto done = insert->run(); !done) return std::unexpected("storing the stop tap: " + done.error());
  return outcome;
}

std::expected<std::vector<OpenCard>, std::string> open_cards(sql::Database& database) {
  auto select = database.prepare(SELECT_CARDS);
  if (!select) return std::unexpected("reading the open cards: " + select.error());
  std::vector<OpenCard> cards;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected("reading the open cards: " + row.error());
    if (!*row) return cards;
    cards.push_back(card_of_row(*select));
  }
}

std::expected<bool, std::string> claim_open_card(sql::Database& database, std::string_view card_id,
                                                 std::int64_t heard_at, std::string_view closer, std::int64_t now,
                                                 std::int64_t claim_lifetime) {
  auto claim = database.prepare(CLAIM_CARD);
  if (!claim) return std::unexpected("claiming the card: " + claim.error());
  if (auto bound = sql::all_bound({claim->bind(1, card_id), claim->bind(2, heard_at), claim->bind(3, closer),
                                   claim->bind(4, now), claim->bind(5, claim_lifetime)});
      !bound) {
    return std::unexpected("claiming the card: " + bound.error());
  }
  if (auto done = claim->run(); !done) return std::unexpected("claiming the card: " + done.error());
  return database.changes() == 1;
}

}  // namespace corvel_dingtalk
