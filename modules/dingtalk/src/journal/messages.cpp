#include "journal/messages.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "clock.hpp"
#include "fleet_home.hpp"
#include "journal/attachments.hpp"
#include "journal/postgres_engine.hpp"
#include "journal/references.hpp"
#include "journal/reply_routes.hpp"
#include "journal/schema.hpp"
#include "journal/sqlite_engine.hpp"
#include "private_files.hpp"

namespace corvel_dingtalk {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr const char* JOURNAL_VARIABLE = "CORVEL_DINGTALK_JOURNAL";
// Connecting, and each statement, as long as the program's other waits on the network.
constexpr int POSTGRES_PATIENCE_S = 30;

constexpr const char* INSERT_MESSAGE =
    "INSERT INTO messages (platform_id, from_id, display, is_group, from_me, body, at, seen_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT DO NOTHING";

std::expected<void, std::string> insert(sql::Database& database,
                                        const comms_adapter::Inbound& message,
                                        const comms_adapter::Text& body) {
  auto statement = database.cached(INSERT_MESSAGE);
  if (!statement) return std::unexpected(std::move(statement.error()));
  sql::Statement& insert = **statement;
  for (auto bound : {insert.bind(1, std::string_view(message.platform_id)),
                     insert.bind(2, std::string_view(message.from.id)),
                     insert.bind(3, message.from.display),
                     insert.bind(4, std::int64_t{message.from.is_group ? 1 : 0}),
                     insert.bind(5, std::int64_t{message.from_me ? 1 : 0}),
                     insert.bind(6, std::string_view(body.text)),
                     insert.bind(7, message.at),
                     insert.bind(8, now_secs())}) {
    if (!bound) return bound;
  }
  auto done = insert.run();
  insert.reset();  // releases the statement's read of the table before the caller goes on
  return done;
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

// The message's row and, when it was added, the rows that go with it, inside the caller's
// transaction; whether it was added.
std::expected<bool, std::string> store_rows(sql::Database& database, const comms_adapter::Inbound& message,
                                            const comms_adapter::Text& body) {
  auto stored = insert(database, message, body);
  const bool added = stored && database.changes() > 0;
  if (stored && added) stored = store_attachments(database, message.platform_id, message.attachments);
  if (stored && added) stored = store_references(database, message);
  if (stored && added && message.reply_route) stored = store_reply_route(database, message.platform_id, *message.reply_route);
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

std::expected<sql::Database, std::string> open_messages(const std::filesystem::path& path, JournalAccess access) {
  auto postgres = postgres_journal();
  if (!postgres) return std::unexpected(std::move(postgres.error()));
  if (!*postgres) return open_messages_file(path, access);
  auto database = sql::open_postgres(**postgres, POSTGRES_PATIENCE_S);
  if (!database) return database;
  if (auto schema = prepare_schema(*database, sql::describe_postgres(**postgres), access); !schema) {
    return std::unexpected(std::move(schema.error()));
  }
  return database;
}

std::expected<sql::Database, std::string> open_received_messages() {
  auto path = messages_path();
  if (!path) return std::unexpected(std::move(path.error()));
  if (!messages_exist(*path)) {
    return std::unexpected("nothing received yet (" + path->string() +
                           " does not exist) — is `corvel dingtalk listen` running?");
  }
  return open_messages(*path, JournalAccess::Read);
}

std::string_view body_text(const comms_adapter::Inbound& message) {
  const auto* text = std::get_if<comms_adapter::Text>(&message.body);
  return text ? std::string_view(text->text) : std::string_view();
}

std::expected<bool, std::string> store_message(sql::Database& database, const comms_adapter::Inbound& message,
                                               StoreFailure failure) {
  const auto* text = std::get_if<comms_adapter::Text>(&message.body);
  if (text == nullptr) return false;
  const bool one_row = message.attachments.empty() && !message.reply_to && message.mentions.empty() && !message.reply_route;
  if (one_row) {
    if (auto stored = insert(database, message, *text); !stored) {
      return std::unexpected("storing a message: " + stored.error());
    }
    return database.changes() > 0;
  }
  // Outside a transaction the rows get one of their own.
  if (!database.in_transaction()) {
    auto transaction = sql::Transaction::begin(database, sql::Transaction::Kind::Deferred);
    if (!transaction) return std::unexpected("storing a message: " + transaction.error());
    auto added = store_rows(database, message, *text);
    if (!added) return added;
    if (auto committed = transaction->commit(); !committed) return std::unexpected("storing a message: " + committed.error());
    return added;
  }
  if (failure == StoreFailure::EndsTheTransaction) return store_rows(database, message, *text);
  if (auto begun = run_kept(database, "SAVEPOINT store_message"); !begun) {
    return std::unexpected("storing a message: " + begun.error());
  }
  auto added = store_rows(database, message, *text);
  if (!added) {
    (void)database.execute("ROLLBACK TO store_message; RELEASE store_message");
    return added;
  }
  if (auto released = run_kept(database, "RELEASE store_message"); !released) {
    (void)database.execute("ROLLBACK TO store_message; RELEASE store_message");
    return std::unexpected("storing a message: " + released.error());
  }
  return added;
}

}  // namespace corvel_dingtalk
