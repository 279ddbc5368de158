/*
 * Links a recall to the program's own send in two steps that a caller chains: find_sent turns the
 * bare send id into the stored platform_id, and mark_recalled records that platform_id with a time
 * in a separate table.
 */
#include "journal/recalls.hpp"

namespace corvel_dingtalk {
namespace {

// A send's platform_id is "{target}:{id}"; the id is matched as the whole text after a colon.
constexpr std::string_view SELECT_SENT =
    "SELECT platform_id FROM messages WHERE from_me = 1 AND length(platform_id) > length(?1) + 1\n"
    "   AND substr(platform_id, length(platform_id) - length(?1)) = ':' || ?1 ORDER BY rowid DESC LIMIT 1";

constexpr std::string_view INSERT_RECALL = "INSERT INTO recalls (platform_id, at) VALUES (?1, ?2) ON CONFLICT DO NOTHING";

}  // namespace

std::expected<std::optional<std::string>, std::string> find_sent(sql::Database& database,
                                                                 std::string_view send_id) {
  // For send id 42, the row "u:42" has length 4, so the text from position 2, ":42", matches;
  // "u:142" yields "142" and does not. If several targets share an id, the newest row wins.
  auto select = database.prepare(SELECT_SENT);
  if (!select) return std::unexpected("reading: " + select.error());
  if (auto bound = select->bind(1, send_id); !bound) return std::unexpected("reading: " + bound.error());
  auto row = select->step();
  if (!row) return std::unexpected("reading: " + row.error());
  // No matching row is a normal answer, kept apart from a database error.
  if (!*row) return std::optional<std::string>();
  return select->column_text(0);
}

std::expected<void, std::string> mark_recalled(sql::Database& database, std::string_view platform_id,
                                               std::int64_t at) {
  auto insert = database.prepare(INSERT_RECALL);
  if (!insert) return std::unexpected("storing a recall: " + insert.error());
  for (auto bound : {insert->bind(1, platform_id), insert->bind(2, at)}) {
    if (!bound) return std::unexpected("storing a recall: " + bound.error());
  }
  if (auto done = insert->run(); !done) return std::unexpected("storing a recall: " + done.error());
  return {};
}

}  // namespace corvel_dingtalk
