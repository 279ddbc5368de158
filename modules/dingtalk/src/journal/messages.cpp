#include "journal/messages.hpp"

#include <sqlite3.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "clock.hpp"
#include "fleet_home.hpp"
#include "journal/attachments.hpp"
#include "journal/references.hpp"
#include "journal/reply_routes.hpp"
#include "private_files.hpp"

namespace corvel_dingtalk {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr std::chrono::milliseconds WAL_SWITCH_RETRY{5};

constexpr const char* INSERT_MESSAGE =
    "INSERT OR IGNORE INTO messages (platform_id, from_id, display, is_group, from_me, body, at, seen_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// SQLite answers the pragma with the mode it ended up in; a file it cannot switch (an in-memory
// or read-only one, or one another connection holds in rollback mode) keeps its old mode silently.
// Two connections switching a new file at once can deadlock on its lock, and SQLite then answers
// "locked" to one of them without waiting: that one tries again, within the busy timeout.
std::expected<void, std::string> enable_wal(sqlite::Database& database) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  for (;;) {
    auto pragma = database.prepare("PRAGMA journal_mode=WAL");
    if (!pragma) return std::unexpected(std::move(pragma.error()));
    auto row = pragma->step();
    if (!row) {
      const bool busy = (sqlite3_errcode(database.handle()) & 0xff) == SQLITE_BUSY;
      if (busy && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(WAL_SWITCH_RETRY);
        continue;
      }
      return std::unexpected(std::move(row.error()));
    }
    const std::string mode = *row ? pragma->column_text(0).value_or("") : "";
    if (mode != "wal") return std::unexpected("the journal mode stayed \"" + mode + "\"");
    return {};
  }
}

// Short runs keep the -wal and -shm files instead of creating and deleting them each time. With a
// size limit set, the last connection to close still checkpoints and then empties the WAL, so the
// next run finds no old frames to scan; during a run the limit is far above what the WAL reaches.
constexpr const char* KEEP_WAL_SMALL = "PRAGMA journal_size_limit = 67108864";

std::expected<void, std::string> keep_wal_files(sqlite::Database& database) {
  int keep = 1;
  if (int code = sqlite3_file_control(database.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep); code != SQLITE_OK) {
    return std::unexpected(sqlite3_errstr(code));
  }
  return database.execute(KEEP_WAL_SMALL);
}

std::expected<void, std::string> insert(sqlite::Database& database,
                                        const comms_adapter::Inbound& message,
                                        const comms_adapter::Text& body) {
  auto statement = database.cached(INSERT_MESSAGE);
  if (!statement) return std::unexpected(std::move(statement.error()));
  sqlite::Statement& insert = **statement;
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
std::expected<void, std::string> run_kept(sqlite::Database& database, const char* sql) {
  auto statement = database.cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto done = (*statement)->run();
  (*statement)->reset();
  return done;
}

}  // namespace

std::expected<std::filesystem::path, std::string> messages_path() {
  auto home = fleet_home();
  if (!home) return std::unexpected(std::move(home.error()));
  return *home / "var" / "dingtalk" / "messages.db";
}

bool messages_exist(const std::filesystem::path& path) {
  std::error_code error;
  (void)std::filesystem::status(path, error);
  return !error;
}

std::expected<sqlite::Database, std::string> open_messages(const std::filesystem::path& path, JournalAccess access) {
  if (auto prepared = prepare_journal_file(path); !prepared) return std::unexpected(prepared.error());
  auto database = sqlite::Database::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!database) return std::unexpected("opening " + path.string() + ": " + database.error());
  sqlite3_extended_result_codes(database->handle(), 1);
  database->set_busy_timeout(BUSY_TIMEOUT_MS);
  if (auto wal = enable_wal(*database); !wal) return std::unexpected("enabling WAL: " + wal.error());
  if (auto kept = keep_wal_files(*database); !kept) return std::unexpected("keeping the WAL: " + kept.error());
  if (auto schema = prepare_schema(*database, path, access); !schema) return std::unexpected(std::move(schema.error()));
  return database;
}

std::expected<sqlite::Database, std::string> open_received_messages() {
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

std::expected<bool, std::string> store_message(sqlite::Database& database,
                                               const comms_adapter::Inbound& message) {
  const auto* text = std::get_if<comms_adapter::Text>(&message.body);
  if (text == nullptr) return false;
  const bool one_row = message.attachments.empty() && !message.reply_to && message.mentions.empty() && !message.reply_route;
  if (one_row) {
    if (auto stored = insert(database, message, *text); !stored) {
      return std::unexpected("storing a message: " + stored.error());
    }
    return database.changes() > 0;
  }
  // A savepoint keeps the message and the rows of the other tables together inside the caller's transaction
  // and, outside one, is a transaction of its own.
  if (auto begun = run_kept(database, "SAVEPOINT store_message"); !begun) {
    return std::unexpected("storing a message: " + begun.error());
  }
  auto stored = insert(database, message, *text);
  const bool added = stored && database.changes() > 0;
  if (stored && added) stored = store_attachments(database, message.platform_id, message.attachments);
  if (stored && added) stored = store_references(database, message);
  if (stored && added && message.reply_route) stored = store_reply_route(database, message.platform_id, *message.reply_route);
  if (!stored) {
    (void)database.execute("ROLLBACK TO store_message; RELEASE store_message");
    return std::unexpected("storing a message: " + stored.error());
  }
  if (auto released = run_kept(database, "RELEASE store_message"); !released) {
    (void)database.execute("ROLLBACK TO store_message; RELEASE store_message");
    return std::unexpected("storing a message: " + released.error());
  }
  return added;
}

}  // namespace corvel_dingtalk
