#include "journal/references.hpp"

#include <utility>

#include "journal/row_insert.hpp"
#include "pane_text.hpp"

namespace corvel_dingtalk {
namespace {

constexpr const char* INSERT_QUOTE =
    "INSERT INTO quotes (platform_id, quoted_id, from_id, display, body) VALUES (?1, ?2, ?3, ?4, ?5)";
const sql::RowInsert INSERT_MENTIONS("INSERT INTO mentions (platform_id, position, staff_id)", "tit", "");
constexpr const char* SELECT_QUOTED = "SELECT from_id, display, body FROM messages WHERE platform_id = ?1";
constexpr const char* SELECT_QUOTE = "SELECT quoted_id, from_id, display, body FROM quotes WHERE platform_id = ?1";
constexpr const char* SELECT_MENTIONS = "SELECT staff_id FROM mentions WHERE platform_id = ?1 ORDER BY position";

// Runs a cached statement to its end after `bind` has bound its parameters.
template <class Bind>
std::expected<void, std::string> run(sql::Database& database, const char* sql, Bind&& bind) {
  auto statement = database.cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  sql::Statement& cached = **statement;
  if (auto bound = bind(cached); !bound) return bound;
  auto done = cached.run();
  cached.reset();
  return done;
}

// Fills what the platform left out of `quote` from the journal's row of the quoted message.
std::expected<void, std::string> complete_from_journal(sql::Database& database, comms_adapter::Quote& quote) {
  if (quote.from && quote.display && quote.body) return {};
  auto statement = database.cached(SELECT_QUOTED);
  if (!statement) return std::unexpected(std::move(statement.error()));
  sql::Statement& select = **statement;
  if (auto bound = select.bind(1, std::string_view(quote.id)); !bound) return bound;
  auto found = select.step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) {
    if (!quote.from) quote.from = select.column_text(0);
    if (!quote.display) quote.display = select.column_text(1);
    if (!quote.body) quote.body = select.column_text(2);
  }
  select.reset();
  return {};
}

std::expected<void, std::string> store_quote(sql::Database& database, std::string_view platform_id,
                                             comms_adapter::Quote quote) {
  if (auto completed = complete_from_journal(database, quote); !completed) return completed;
  return run(database, INSERT_QUOTE, [&](sql::Statement& insert) -> std::expected<void, std::string> {
    for (auto bound : {insert.bind(1, platform_id), insert.bind(2, std::string_view(quote.id)),
                       insert.bind(3, quote.from), insert.bind(4, quote.display), insert.bind(5, quote.body)}) {
      if (!bound) return bound;
    }
    return {};
  });
}

std::expected<std::optional<comms_adapter::Quote>, std::string> quote_of(sql::Database& database,
                                                                         std::string_view platform_id) {
  auto statement = database.cached(SELECT_QUOTE);
  if (!statement) return std::unexpected(std::move(statement.error()));
  sql::Statement& select = **statement;
  if (auto bound = select.bind(1, platform_id); !bound) return std::unexpected(std::move(bound.error()));
  auto found = select.step();
  if (!found) return std::unexpected(std::move(found.error()));
  std::optional<comms_adapter::Quote> quote;
  if (*found) {
    quote = comms_adapter::Quote{.id = select.column_text(0).value_or(""),
                                 .from = select.column_text(1),
                                 .display = select.column_text(2),
                                 .body = select.column_text(3)};
  }
  select.reset();
  return quote;
}

std::expected<std::vector<std::string>, std::string> mentions_of(sql::Database& database,
                                                                 std::string_view platform_id) {
  auto statement = database.cached(SELECT_MENTIONS);
  if (!statement) return std::unexpected(std::move(statement.error()));
  sql::Statement& select = **statement;
  if (auto bound = select.bind(1, platform_id); !bound) return std::unexpected(std::move(bound.error()));
  std::vector<std::string> mentions;
  for (;;) {
    auto more = select.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    mentions.push_back(select.column_text(0).value_or(""));
  }
  select.reset();
  return mentions;
}

}  // namespace

std::expected<void, std::string> store_references(sql::Database& database,
                                                  std::span<const comms_adapter::Inbound* const> messages) {
  std::vector<sql::Value> mentions;
  for (const comms_adapter::Inbound* message : messages) {
    if (message->reply_to) {
      if (auto stored = store_quote(database, message->platform_id, *message->reply_to); !stored) return stored;
    }
    for (std::size_t position = 0; position < message->mentions.size(); ++position) {
      mentions.insert(mentions.end(), {std::string_view(message->platform_id), static_cast<std::int64_t>(position),
                                       std::string_view(message->mentions[position])});
    }
  }
  return INSERT_MENTIONS.run(database, mentions);
}

std::expected<References, std::string> references_of(sql::Database& database, std::string_view platform_id) {
  auto quote = quote_of(database, platform_id);
  if (!quote) return std::unexpected(std::move(quote.error()));
  auto mentions = mentions_of(database, platform_id);
  if (!mentions) return std::unexpected(std::move(mentions.error()));
  return References{.reply_to = std::move(*quote), .mentions = std::move(*mentions)};
}

void append_reference_keys(OrderedJson& record, const References& references) {
  if (const auto& quote = references.reply_to) {
    record["reply_to"] = OrderedJson{{"id", quote->id},
                                     {"from", string_or_null(quote->from)},
                                     {"display", string_or_null(quote->display)},
                                     {"body", string_or_null(quote->body)}};
  }
  if (!references.mentions.empty()) record["mentions"] = references.mentions;
}

std::string quote_line(const comms_adapter::Quote& quote) {
  const std::string name = quote.display ? *quote.display : quote.from ? *quote.from : "message " + quote.id;
  std::string line = "↳ quoting " + pane_name(name);
  if (quote.body) line += ": " + pane_name(*quote.body);
  return line + "\n";
}

}  // namespace corvel_dingtalk
