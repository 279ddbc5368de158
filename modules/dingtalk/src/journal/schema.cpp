#include "journal/schema.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace corvel_dingtalk {
namespace {

// Step i takes a journal from version i to version i + 1. Append new steps; never edit one that
// has shipped, since journals out there have already been through it.
constexpr std::array<const char*, 4> SCHEMA_STEPS = {
    // 1: the messages and the dispatch cursor. IF NOT EXISTS because journals made before the
    // version was kept already hold these tables at version 0.
    R"(
CREATE TABLE IF NOT EXISTS messages (
    platform_id TEXT PRIMARY KEY,
    from_id     TEXT NOT NULL,
    display     TEXT,
    is_group    INTEGER NOT NULL DEFAULT 0,
    from_me     INTEGER NOT NULL DEFAULT 0,
    body        TEXT NOT NULL,
    at          INTEGER NOT NULL,
    seen_at     INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_at ON messages(at DESC);
CREATE TABLE IF NOT EXISTS meta (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)",
    // 2: what a received message carried besides its text, in the message's order (position
    // from 0). The code is the platform's handle for downloading it.
    R"(
CREATE TABLE IF NOT EXISTS attachments (
    platform_id   TEXT NOT NULL,
    position      INTEGER NOT NULL,
    kind          TEXT NOT NULL,
    name          TEXT,
    download_code TEXT NOT NULL,
    PRIMARY KEY (platform_id, position)
);
)",
    // 3: which of the program's own sends were taken back, and when; the rows themselves never
    // change.
    R"(
CREATE TABLE IF NOT EXISTS recalls (
    platform_id TEXT PRIMARY KEY,
    at          INTEGER NOT NULL
);
)",
    // 4: what a message refers to: the earlier message it quotes (on a sent one, the message it
    // answers) with what is known of it, and the people a group message mentions (position from
    // 0); and where an answer to a received message can be posted, until when (milliseconds): a row
    // for nearly every received message, kept in its key's tree alone (one insert, not two).
    R"(
CREATE TABLE IF NOT EXISTS quotes (
    platform_id TEXT PRIMARY KEY,
    quoted_id   TEXT NOT NULL,
    from_id     TEXT,
    display     TEXT,
    body        TEXT
);
CREATE TABLE IF NOT EXISTS mentions (
    platform_id TEXT NOT NULL,
    position    INTEGER NOT NULL,
    staff_id    TEXT NOT NULL,
    PRIMARY KEY (platform_id, position)
);
CREATE TABLE IF NOT EXISTS reply_routes (
    platform_id   TEXT PRIMARY KEY,
    url           TEXT NOT NULL,
    expires_at_ms INTEGER NOT NULL
) WITHOUT ROWID;
)",
};

constexpr int CURRENT_VERSION = static_cast<int>(SCHEMA_STEPS.size());

std::expected<std::int64_t, std::string> stored_version(sqlite::Database& database) {
  auto pragma = database.prepare("PRAGMA user_version");
  if (!pragma) return std::unexpected(std::move(pragma.error()));
  auto row = pragma->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? pragma->column_int64(0) : 0;
}

// Runs the missing steps; gives the version found under the write lock when it needed none
// (another process may have upgraded while this one waited), else the new version.
std::expected<std::int64_t, std::string> upgrade(sqlite::Database& database) {
  auto transaction = sqlite::Transaction::begin(database, sqlite::Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto version = stored_version(database);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version >= CURRENT_VERSION) return *version;
  // A negative version is none this program ever wrote; the steps only add what is missing, so
  // running them all is safe.
  for (auto step = std::max<std::int64_t>(*version, 0); step < CURRENT_VERSION; ++step) {
    if (auto done = database.execute(SCHEMA_STEPS[static_cast<std::size_t>(step)]); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  const std::string set_version = "PRAGMA user_version = " + std::to_string(CURRENT_VERSION);
  if (auto set = database.execute(set_version.c_str()); !set) return std::unexpected(std::move(set.error()));
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return CURRENT_VERSION;
}

}  // namespace

int schema_version() { return CURRENT_VERSION; }

std::expected<void, std::string> prepare_schema(sqlite::Database& database, const std::filesystem::path& path,
                                                JournalAccess access) {
  auto version = stored_version(database);
  if (!version) return std::unexpected("reading the schema version: " + version.error());
  if (*version < CURRENT_VERSION) {
    version = upgrade(database);
    if (!version) return std::unexpected("creating tables: " + version.error());
  }
  if (*version <= CURRENT_VERSION) return {};
  if (access == JournalAccess::Read) return database.execute("PRAGMA query_only = ON");
  return std::unexpected(path.string() + " was written by a newer corvel-dingtalk (journal schema " +
                         std::to_string(*version) + ", this program knows up to " + std::to_string(CURRENT_VERSION) +
                         "); refusing to write to it");
}

}  // namespace corvel_dingtalk
