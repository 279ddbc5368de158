#include "journal/messages.hpp"

#include <cstdlib>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "clock.hpp"
#include "fleet_home.hpp"
#include "journal/attachments.hpp"
#include "journal/postgres_engine.hpp"
#include "journal/references.hpp"
#include "journal/reply_routes.hpp"
#include "journal/row_insert.hpp"
#include "journal/schema.hpp"
#include "journal/sqlite_engine.hpp"
#include "private_files.hpp"

namespace corvel_dingtalk {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr const char* JOURNAL_VARIABLE = "CORVEL_DINGTALK_JOURNAL";
// Connecting, and each statement, as long as the program's other waits on the network.
constexpr int POSTGRES_PATIENCE_S = 30;

// RETURNING names the rows added, so that a batch learns which of its messages were new (a push
// repeated, even within the batch, adds nothing) without a statement per message.
const sql::RowInsert INSERT_MESSAGES(
    "INSERT INTO messages (platform_id, from_id, display, is_group, from_me, body, at, seen_at, robot,"
    " sender_corp_id, robot_corp_id, conversation_id)",
    "tttiitiitttt",
    " ON CONFLICT DO NOTHING RETURNING platform_id");

// The unnamed robot, and an organisation a message did not name, are NULL: what every row written
// before they were kept holds.
sql::Value empty_as_null(const std::string& text) { return text.empty() ? sql::Value() : sql::Value(std::string_view(text)); }

// A received one-to-one message's conversation, which its sender id does not carry (a group
// message's sender id begins with its conversation); NULL for the others.
sql::Value one_to_one_conversation(const comms_adapter::Inbound& message) {
  if (message.from.is_group || message.from_me || !message.conversation) return {};
  return std::string_view(*message.conversation);
}

// A statement without parameters, kept prepared: nearly every received message opens and releases
// a savepoint (it comes with a reply route), and parsing those each time cost as much as the inserts.
std::expected<void, std::string> run_kept(sql::Database& database, const char* sql) {
  auto statement = database.cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto done = (*statement)->run();
  (*statement)->reset();
  return done;
}

// The messages' rows, in their order, and the rows that go with each one added, inside the
// caller's transaction; for each message, whether it was added.
std::expected<std::vector<bool>, std::string> store_rows(sql::Database& database,
                                                         std::span<const comms_adapter::Inbound* const> messages) {
  const std::int64_t seen_at = now_secs();
  std::vector<sql::Value> rows;
  rows.reserve(messages.size() * static_cast<std::size_t>(INSERT_MESSAGES.columns()));
  for (const comms_adapter::Inbound* message : messages) {
    const auto* text = std::get_if<comms_adapter::Text>(&message->body);
    if (text == nullptr) continue;
    rows.insert(rows.end(), {std::string_view(message->platform_id), std::string_view(message->from.id),
                             sql::text_or_null(message->from.display), std::int64_t{message->from.is_group ? 1 : 0},
                             std::int64_t{message->from_me ? 1 : 0}, std::string_view(text->text), message->at,
                             seen_at, empty_as_null(message->robot), empty_as_null(message->sender_organisation),
                             empty_as_null(message->robot_organisation), one_to_one_conversation(*message)});
  }
  std::unordered_set<std::string> inserted;
  auto stored = INSERT_MESSAGES.run(database, rows, [&inserted](const sql::Statement& row) {
    inserted.insert(row.column_text(0).value_or(""));
  });
  std::vector<bool> added(messages.size(), false);
  std::vector<const comms_adapter::Inbound*> new_ones;
  for (std::size_t i = 0; stored && i < messages.size(); ++i) {
    // Erased once found, so that a second message with the same id in the batch adds nothing.
    if (std::holds_alternative<comms_adapter::Text>(messages[i]->body) && inserted.erase(messages[i]->platform_id) > 0) {
      added[i] = true;
      new_ones.push_back(messages[i]);
    }
  }
  if (stored) stored = store_attachments(database, new_ones);
  if (stored) stored = store_references(database, new_ones);
  if (stored) stored = store_reply_routes(database, new_ones);
  if (!stored) return std::unexpected("storing a message: " + stored.error());
  return added;
}

std::expected<sql::Database, std::string> open_journal_file(const std::filesystem::path& path) {
  if (auto prepared = prepare_journal_file(path); !prepared) return std::unexpected(prepared.error());
  return sql::open_sqlite_journal(path, BUSY_TIMEOUT_MS);
}

}  // namespace

std::expected<std::filesystem::path, std::string> messages_path() {
  auto home = fleet_home();
  if (!home) return std::unexpected(std::move(home.error()));
  return *home / "var" / "dingtalk" / "messages.db";
}

std::expected<std::optional<std::string>, std::string> postgres_journal() {
  const char* value = std::getenv(JOURNAL_VARIABLE);
  if (value == nullptr || *value == '\0') return std::nullopt;
  // The value may hold a password: the error names the variable, never what it holds.
  if (!sql::is_postgres_conninfo(value)) {
    return std::unexpected(std::string(JOURNAL_VARIABLE) +
                           " is not a PostgreSQL connection string (postgresql://… or key=value pairs)");
  }
  if (auto checked = sql::check_user_information(value, JOURNAL_VARIABLE); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto parsed = sql::parsed_conninfo(value); !parsed) return std::unexpected(std::move(parsed.error()));
  return std::string(value);
}

std::string journal_name(const std::filesystem::path& path) {
  const auto postgres = postgres_journal();
  if (postgres && *postgres) return sql::describe_postgres(**postgres);
  return path.string();
}

bool messages_exist(const std::filesystem::path& path) {
  if (const auto postgres = postgres_journal(); !postgres || *postgres) return true;  // opening tells what is wrong
  std::error_code error;
  (void)std::filesystem::status(path, error);
  return !error;
}

std::expected<sql::Database, std::string> open_messages_file(const std::filesystem::path& path, JournalAccess access) {
  auto database = open_journal_file(path);
  if (!database) return database;
  if (auto schema = prepare_schema(*database, path.string(), access); !schema) {
    return std::unexpected(std::move(schema.error()));
  }
  return database;
}

std::expected<sql::Database, std::string> open_messages(const std::filesystem::path& path, JournalAccess access,
                                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto postgres = postgres_journal();
  if (!postgres) return std::unexpected(std::move(postgres.error()));
  if (!*postgres) return open_messages_file(path, access);
  auto database = sql::open_postgres(**postgres, POSTGRES_PATIENCE_S, deadline);
  if (!database) return database;
  if (auto schema = prepare_schema(*database, sql::describe_postgres(**postgres), access); !schema) {
    return std::unexpected(std::move(schema.error()));
  }
  return database;
}

std::expected<sql::Database, std::string> open_received_messages(JournalAccess access) {
  auto path = messages_path();
  if (!path) return std::unexpected(std::move(path.error()));
  if (!messages_exist(*path)) {
    return std::unexpected("nothing received yet (" + path->string() +
                           " does not exist) — is `corvel dingtalk listen` running?");
  }
  return open_messages(*path, access);
}

std::string_view body_text(const comms_adapter::Inbound& message) {
  const auto* text = std::get_if<comms_adapter::Text>(&message.body);
  return text ? std::string_view(text->text) : std::string_view();
}

std::expected<std::vector<bool>, std::string> store_messages(sql::Database& database,
                                                             std::span<const comms_adapter::Inbound* const> messages) {
  if (database.in_transaction()) return store_rows(database, messages);
  auto transaction = sql::Transaction::begin(database, sql::Transaction::Kind::Deferred);
  if (!transaction) return std::unexpected("storing a message: " + transaction.error());
  auto added = store_rows(database, messages);
  if (!added) return added;
  if (auto committed = transaction->commit(); !committed) return std::unexpected("storing a message: " + committed.error());
  return added;
}

std::expected<bool, std::string> store_message(sql::Database& database, const comms_adapter::Inbound& message,
                                               StoreFailure failure) {
  if (!std::holds_alternative<comms_adapter::Text>(message.body)) return false;
  const comms_adapter::Inbound* const one[] = {&message};
  const bool one_row = message.attachments.empty() && !message.reply_to && message.mentions.empty() &&
                       !message.reply_route && (message.from.is_group || !message.conversation);
  // A single row needs no transaction of its own, and one that fails leaves nothing behind.
  const bool undo_by_savepoint = !one_row && database.in_transaction() && failure == StoreFailure::UndoesTheMessage;
  if (!undo_by_savepoint) {
    auto added = one_row ? store_rows(database, one) : store_messages(database, one);
    if (!added) return std::unexpected(std::move(added.error()));
    return added->front();
  }
  if (auto begun = run_kept(database, "SAVEPOINT store_message"); !begun) {
    return std::unexpected("storing a message: " + begun.error());
  }
  auto added = store_rows(database, one);
  if (!added) {
    (void)database.execute("ROLLBACK TO store_message; RELEASE store_message");
    return std::unexpected(std::move(added.error()));
  }
  if (auto released = run_kept(database, "RELEASE store_message"); !released) {
    (void)database.execute("ROLLBACK TO store_message; RELEASE store_message");
    return std::unexpected("storing a message: " + released.error());
  }
  return added->front();
}

}  // namespace corvel_dingtalk
