#include "journal/reactions.hpp"

#include <initializer_list>
#include <utility>
#include <variant>

namespace corvel_dingtalk {
namespace {

constexpr const char* INSERT_REACTION =
    "INSERT INTO reactions (platform_id, name, conversation_id, put_at) VALUES (?1, ?2, ?3, ?4)\n"
    "    ON CONFLICT (platform_id, name) DO UPDATE SET conversation_id = excluded.conversation_id,\n"
    "        put_at = excluded.put_at, taken_at = NULL, taken_by = NULL";
constexpr const char* DELETE_REACTION = "DELETE FROM reactions WHERE platform_id = ?1 AND name = ?2 AND taken_at IS NULL";
// The outer "taken_at IS NULL" is what PostgreSQL checks again on a row another transaction has
// just marked, so that of two listeners claiming at once only one gets it.
constexpr const char* CLAIM_ON_MESSAGE =
    "UPDATE reactions SET taken_at = ?2, taken_by = ?3 WHERE platform_id = ?1 AND taken_at IS NULL\n"
    "    RETURNING platform_id, conversation_id, name";
constexpr const char* CLAIM_OVERDUE =
    "UPDATE reactions SET taken_at = ?3, taken_by = ?4 WHERE taken_at IS NULL AND (platform_id, name) IN (\n"
    "    SELECT platform_id, name FROM reactions WHERE taken_at IS NULL AND put_at < ?1\n"
    "        AND platform_id IN (SELECT platform_id FROM messages WHERE COALESCE(robot, '') = ?5)\n"
    "        ORDER BY put_at LIMIT ?2)\n"
    "    RETURNING platform_id, conversation_id, name";
constexpr const char* RELEASE_REACTION =
    "UPDATE reactions SET taken_at = NULL, taken_by = NULL WHERE platform_id = ?1 AND name = ?2";

std::expected<void, std::string> run_with(sql::Database& database, const char* sql,
                                          std::initializer_list<std::variant<std::int64_t, std::string_view>> values) {
  auto statement = database.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  int index = 0;
  for (const auto& value : values) {
    ++index;
    auto bound = std::visit([&](const auto& each) { return statement->bind(index, each); }, value);
    if (!bound) return bound;
  }
  return statement->run();
}

// Runs a claim whose parameters are already bound; the reactions it marked.
std::expected<std::vector<MessageReaction>, std::string> claimed_by(sql::Statement& claim) {
  std::vector<MessageReaction> claimed;
  for (;;) {
    auto row = claim.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return claimed;
    claimed.push_back(MessageReaction{.message_id = claim.column_text(0).value_or(""),
                               .conversation_id = claim.column_text(1).value_or(""),
                               .name = claim.column_text(2).value_or("")});
  }
}

}  // namespace

std::expected<void, std::string> note_reaction(sql::Database& database, const MessageReaction& reaction, std::int64_t at) {
  auto noted = run_with(database, INSERT_REACTION,
                        {reaction.message_id, reaction.name, reaction.conversation_id, at});
  if (!noted) return std::unexpected("journaling the reaction: " + noted.error());
  return {};
}

std::expected<void, std::string> forget_reaction(sql::Database& database, const MessageReaction& reaction) {
  auto forgotten = run_with(database, DELETE_REACTION, {reaction.message_id, reaction.name});
  if (!forgotten) return std::unexpected("journaling the reaction: " + forgotten.error());
  return {};
}

std::expected<std::vector<MessageReaction>, std::string> claim_reactions_on(sql::Database& database,
                                                                     std::string_view platform_id, std::int64_t at,
                                                                     std::string_view by) {
  auto claim = database.prepare(CLAIM_ON_MESSAGE);
  if (!claim) return std::unexpected("journaling the reaction: " + claim.error());
  for (auto bound : {claim->bind(1, platform_id), claim->bind(2, at), claim->bind(3, by)}) {
    if (!bound) return std::unexpected("journaling the reaction: " + bound.error());
  }
  auto claimed = claimed_by(*claim);
  if (!claimed) return std::unexpected("journaling the reaction: " + claimed.error());
  return claimed;
}

std::expected<std::vector<MessageReaction>, std::string> claim_overdue_reactions(sql::Database& database,
                                                                          std::int64_t put_before, std::int64_t limit,
                                                                          std::int64_t at, std::string_view by,
                                                                          std::string_view robot) {
  auto claim = database.prepare(CLAIM_OVERDUE);
  if (!claim) return std::unexpected("journaling the reactions: " + claim.error());
  for (auto bound : {claim->bind(1, put_before), claim->bind(2, limit), claim->bind(3, at), claim->bind(4, by),
                     claim->bind(5, robot)}) {
    if (!bound) return std::unexpected("journaling the reactions: " + bound.error());
  }
  auto claimed = claimed_by(*claim);
  if (!claimed) return std::unexpected("journaling the reactions: " + claimed.error());
  return claimed;
}

std::expected<void, std::string> release_reaction(sql::Database& database, const MessageReaction& reaction) {
  auto released = run_with(database, RELEASE_REACTION, {reaction.message_id, reaction.name});
  if (!released) return std::unexpected("journaling the reaction: " + released.error());
  return {};
}

}  // namespace corvel_dingtalk
