#include "journal/questions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "corvel_core/text.hpp"

namespace corvel_dingtalk {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view INSERT_QUESTION =
    "INSERT INTO questions (card_id, to_id, question, choices, answerers, form, asked_at, expires_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view SELECT_QUESTION =
    "SELECT card_id, to_id, question, choices, answerers, form, asked_at, expires_at, choice, answered_by,\n"
    "       answer_role, answered_at, expired FROM questions WHERE card_id = ?1";
constexpr std::string_view SELECT_TAP = "SELECT 1 FROM question_taps WHERE frame_id = ?1";
constexpr std::string_view INSERT_TAP =
    "INSERT INTO question_taps (frame_id, card_id, user_id, choice, at, outcome) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view DECIDE =
    "UPDATE questions SET choice = ?2, answered_by = ?3, answer_role = ?4, answered_at = ?5\n"
    " WHERE card_id = ?1 AND choice IS NULL AND expired = 0 AND expires_at > ?5";
constexpr std::string_view SELECT_ANSWERS =
    "SELECT from_id, body, at FROM messages WHERE from_me = 0 AND at >= ?2 AND at < ?3\n"
    "   AND (from_id = ?1 OR (length(from_id) > length(?1) + 1 AND substr(from_id, 1, length(?1) + 1) = ?1 || ':'))\n"
    " ORDER BY at, rowid";
constexpr std::string_view EXPIRE = "UPDATE questions SET expired = 1 WHERE card_id = ?1 AND choice IS NULL";

// The JSON texts the two lists are kept as: written here, so read back as written.
std::vector<std::string> read_choices(const std::string& text) {
  std::vector<std::string> choices;
  const Json json = Json::parse(text, nullptr, false);
  if (!json.is_array()) return choices;
  for (const Json& choice : json) {
    if (choice.is_string()) choices.push_back(choice.get<std::string>());
  }
  return choices;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The choice `body` names: its number from 1, or its label.
std::optional<std::string> named_choice(const std::vector<std::string>& choices, std::string_view body) {
  const std::string_view said = corvel_core::text::trim(body);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (said == std::to_string(i + 1) || same_ignoring_ascii_case(said, corvel_core::text::trim(choices[i]))) {
      return choices[i];
    }
  }
  return std::nullopt;
}

}  // namespace

std::map<std::string, std::string> read_people(const std::string& text) {
  std::map<std::string, std::string> people;
  const Json json = Json::parse(text, nullptr, false);
  if (!json.is_object()) return people;
  for (const auto& [id, role] : json.items()) {
    if (role.is_string()) people.emplace(id, role.get<std::string>());
  }
  return people;
}

std::string people_text(const std::map<std::string, std::string>& people) {
  Json json = Json::object();
  for (const auto& [id, role] : people) json[id] = role;
  return json.dump();
}

std::string_view outcome_name(TapOutcome outcome) {
  switch (outcome) {
    case TapOutcome::decided: return "decided";
    case TapOutcome::refused: return "refused";
    case TapOutcome::late: return "late";
    case TapOutcome::no_choice: return "no choice";
    case TapOutcome::again: return "again";
    case TapOutcome::not_asked: return "not asked";
    case TapOutcome::stopped: return "stopped";
  }
  return "";
}

std::expected<void, std::string> insert_question(sql::Database& database, const Question& question) {
  auto insert = database.prepare(INSERT_QUESTION);
  if (!insert) return std::unexpected("storing the question: " + insert.error());
  const std::string choices = Json(question.choices).dump();
  const std::string who = people_text(question.answerers);
  if (auto bound = sql::all_bound({insert->bind(1, std::string_view(question.card_id)), insert->bind(2, std::string_view(question.to_id)),
                                      insert->bind(3, std::string_view(question.question)), insert->bind(4, std::string_view(choices)),
                                      insert->bind(5, std::string_view(who)), insert->bind(6, std::string_view(question.form)),
                                      insert->bind(7, question.asked_at), insert->bind(8, question.expires_at)});
      !bound) {
    return std::unexpected("storing the question: " + bound.error());
  }
  if (auto done = insert->run(); !done) return std::unexpected("storing the question: " + done.error());
  return {};
}

std::expected<std::optional<Question>, std::string> find_question(sql::Database& database, std::string_view card_id) {
  auto select = database.prepare(SELECT_QUESTION);
  if (!select) return std::unexpected("reading the question: " + select.error());
  if (auto bound = select->bind(1, card_id); !bound) return std::unexpected("reading the question: " + bound.error());
  auto row = select->step();
  if (!row) return std::unexpected("reading the question: " + row.error());
  if (!*row) return std::optional<Question>();
  Question question{
      .card_id = select->column_text(0).value_or(""),
      .to_id = select->column_text(1).value_or(""),
      .question = select->column_text(2).value_or(""),
      .choices = read_choices(select->column_text(3).value_or("")),
      .answerers = read_people(select->column_text(4).value_or("")),
      .form = select->column_text(5).value_or(""),
      .asked_at = select->column_int64(6),
      .expires_at = select->column_int64(7),
      .answer = std::nullopt,
      .expired = select->column_int64(12) != 0,
  };
  if (auto choice = select->column_text(8)) {
    question.answer = QuestionAnswer{*choice, select->column_text(9).value_or(""), select->column_text(10).value_or(""),
                             select->column_int64(11)};
  }
  return question;
}

std::expected<TapRecord, std::string> record_tap(sql::Database& database, std::string_view frame_id,
                                                 std::string_view card_id, std::string_view user_id,
                                                 std::optional<std::int64_t> index, std::int64_t now) {
  auto seen = database.prepare(SELECT_TAP);
  if (!seen) return std::unexpected("reading the taps: " + seen.error());
  if (auto bound = seen->bind(1, frame_id); !bound) return std::unexpected("reading the taps: " + bound.error());
  auto seen_row = seen->step();
  if (!seen_row) return std::unexpected("reading the taps: " + seen_row.error());
  if (*seen_row) return TapRecord{TapOutcome::again, std::nullopt};

  auto question = find_question(database, card_id);
  if (!question) return std::unexpected(question.error());
  if (!*question) return TapRecord{TapOutcome::not_asked, std::nullopt};
  const Question& asked = **question;
  std::optional<std::string> choice;
  if (index && *index >= 1 && static_cast<std::size_t>(*index) <= asked.choices.size()) {
    choice = asked.choices[static_cast<std::size_t>(*index - 1)];
  }
  const auto answerer = asked.answerers.find(std::string(user_id));
  TapOutcome outcome = TapOutcome::late;
  if (!choice) {
    outcome = TapOutcome::no_choice;
  } else if (answerer == asked.answerers.end()) {
    outcome = TapOutcome::refused;
  } else {
    auto decide = database.prepare(DECIDE);
    if (!decide) return std::unexpected("deciding the question: " + decide.error());
    if (auto bound = sql::all_bound({decide->bind(1, card_id), decide->bind(2, std::string_view(*choice)), decide->bind(3, user_id),
                                        decide->bind(4, std::string_view(answerer->second)), decide->bind(5, now)});
        !bound) {
      return std::unexpected("deciding the question: " + bound.error());
    }
    if (auto done = decide->run(); !done) return std::unexpected("deciding the question: " + done.error());
    if (database.changes() == 1) outcome = TapOutcome::decided;
  }

  auto insert = database.prepare(INSERT_TAP);
  if (!insert) return std::unexpected("storing the tap: " + insert.error());
  if (auto bound = sql::all_bound({insert->bind(1, frame_id), insert->bind(2, card_id), insert->bind(3, user_id),
                                      insert->bind(4, choice), insert->bind(5, now),
                                      insert->bind(6, outcome_name(outcome))});
      !bound) {
    return std::unexpected("storing the tap: " + bound.error());
  }
  if (auto done = insert->run(); !done) return std::unexpected("storing the tap: " + done.error());
  return TapRecord{outcome, std::move(choice)};
}

std::expected<bool, std::string> decide_by_message(sql::Database& database, const Question& question) {
  auto select = database.prepare(SELECT_ANSWERS);
  if (!select) return std::unexpected("reading the answers: " + select.error());
  if (auto bound = sql::all_bound({select->bind(1, std::string_view(question.to_id)), select->bind(2, question.asked_at),
                             select->bind(3, question.expires_at)});
      !bound) {
    return std::unexpected("reading the answers: " + bound.error());
  }
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected("reading the answers: " + row.error());
    if (!*row) return false;
    const std::string from = select->column_text(0).value_or("");
    const std::string staff = from.substr(from.rfind(':') == std::string::npos ? 0 : from.rfind(':') + 1);
    const auto answerer = question.answerers.find(staff);
    if (answerer == question.answerers.end()) continue;
    const auto choice = named_choice(question.choices, select->column_text(1).value_or(""));
    if (!choice) continue;
    const std::int64_t at = select->column_int64(2);
    select->reset();
    auto decide = database.prepare(DECIDE);
    if (!decide) return std::unexpected("deciding the question: " + decide.error());
    if (auto bound = sql::all_bound({decide->bind(1, std::string_view(question.card_id)), decide->bind(2, std::string_view(*choice)),
                               decide->bind(3, std::string_view(staff)), decide->bind(4, std::string_view(answerer->second)),
                               decide->bind(5, at)});
        !bound) {
      return std::unexpected("deciding the question: " + bound.error());
    }
    if (auto done = decide->run(); !done) return std::unexpected("deciding the question: " + done.error());
    return true;  // decided now, or by another run a moment before
  }
}

std::expected<std::optional<Question>, std::string> question_of_send(sql::Database& database,
                                                                     std::string_view platform_id) {
  const auto colon = platform_id.rfind(':');
  if (colon == std::string_view::npos) return std::optional<Question>();
  auto question = find_question(database, platform_id.substr(colon + 1));
  if (!question || !*question) return question;
  // The id alone could be another recipient's send's.
  if (platform_id.substr(0, colon) != (*question)->to_id) return std::optional<Question>();
  return question;
}

std::expected<bool, std::string> expire_question(sql::Database& database, std::string_view card_id) {
  auto expire = database.prepare(EXPIRE);
  if (!expire) return std::unexpected("expiring the question: " + expire.error());
  if (auto bound = expire->bind(1, card_id); !bound) return std::unexpected("expiring the question: " + bound.error());
  if (auto done = expire->run(); !done) return std::unexpected("expiring the question: " + done.error());
  return database.changes() == 1;
}

}  // namespace corvel_dingtalk
