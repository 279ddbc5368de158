#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comms_adapter/channel.hpp"
#include "journal/schema.hpp"
#include "journal/database.hpp"

// The message journal: one SQLite file under the fleet home (or, when CORVEL_DINGTALK_JOURNAL names
// one, a PostgreSQL database) with every message the robot received (with its attachments) and
// every message the program sent. `listen`, `send`, `recent`
// and `inbox` run as separate processes on the same file, so it is kept in write-ahead-log mode
// (readers never block the writer) and every connection waits out another's lock for a while
// before giving up.
//
// Message rows are never deleted: the rowid is the order of arrival. On SQLite `inbox` uses it as
// its position (the "dispatch_cursor" key of the `meta` table); on PostgreSQL, where listeners on
// several hosts commit out of rowid order, it marks each row it hands out as claimed instead.
namespace corvel_dingtalk {

// "var/dingtalk/messages.db" under the fleet home, or the fleet home's error text.
std::expected<std::filesystem::path, std::string> messages_path();

// The PostgreSQL database CORVEL_DINGTALK_JOURNAL names, when it names one; none when the journal
// is the SQLite file; an error (naming the variable, never its value) when it names neither.
std::expected<std::optional<std::string>, std::string> postgres_journal();

// The journal as it may be shown: the file's path, or the PostgreSQL server and database without
// the user or a password.
std::string journal_name(const std::filesystem::path& path);

// Whether the journal's metadata can be read (a PostgreSQL journal: always, opening tells). Readers ask first, because opening creates it.
bool messages_exist(const std::filesystem::path& path);

// Opens the journal, creating its directory, the file and the schema when missing, and upgrading
// an older schema in place (schema.hpp). Errors name the failing step ("creating {dir}: …",
// "opening {path}: …", "enabling WAL: …", "creating tables: …"). A journal newer than this
// program is opened read-only for Read and refused for Write. With a `deadline`, a PostgreSQL
// journal's connecting and every statement on the connection end by it.
std::expected<sql::Database, std::string> open_messages(
    const std::filesystem::path& path, JournalAccess access = JournalAccess::Write,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The SQLite journal file at `path`, whatever CORVEL_DINGTALK_JOURNAL says (for copying one).
std::expected<sql::Database, std::string> open_messages_file(const std::filesystem::path& path, JournalAccess access);

// For the verbs that read what was received: the journal opened for reading (or, for a verb that
// also keeps a record of its own, for writing), or when there is none yet "nothing received yet
// ({path} does not exist) — is `corvel dingtalk listen` running?".
std::expected<sql::Database, std::string> open_received_messages(JournalAccess access = JournalAccess::Read);

// The text the journal keeps of a message: its Text body; empty for any other body, which is not
// stored.
std::string_view body_text(const comms_adapter::Inbound& message);

// Writes one message with its attachments, the message it quotes, its mentions and its reply
// route; true when a row was added, false when its platform_id is already stored (the stored rows
// stay as they were) or when the body is not text. Inside the caller's transaction it commits
// with it; outside one it commits at once. The message and its other rows are stored together or
// not at all.
//
// Inside a transaction, a savepoint keeps the message's rows together, so that a failure undoes
// them and the transaction goes on. A caller that rolls back its whole transaction on any failure
// says so (StoreFailure::EndsTheTransaction) and is spared the savepoint: on a PostgreSQL journal
// two of the four round trips that most messages cost.
enum class StoreFailure { UndoesTheMessage, EndsTheTransaction };
std::expected<bool, std::string> store_message(sql::Database& database, const comms_adapter::Inbound& message,
                                               StoreFailure failure = StoreFailure::UndoesTheMessage);

// Writes `messages` in their order with a few multi-row statements (on PostgreSQL a few round
// trips for the whole batch, not two a message); for each, whether a row was added, as
// `store_message` says. Inside the caller's transaction any failure leaves that transaction to be
// rolled back, so the batch is stored whole or not at all; outside one the batch gets its own.
std::expected<std::vector<bool>, std::string> store_messages(sql::Database& database,
                                                             std::span<const comms_adapter::Inbound* const> messages);

}  // namespace corvel_dingtalk
