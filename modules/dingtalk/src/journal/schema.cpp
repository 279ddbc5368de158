#include "journal/schema.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace corvel_dingtalk {
namespace {

// Step i takes a journal from version i to version i + 1. Append new steps; never edit one that
// has shipped, since journals out there have already been through it.
constexpr std::array<const char*, 9> SQLITE_STEPS = {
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
    // 5: which attachment each file `fetch` placed is of, by folder (an absolute path) and name,
    // with the size and SHA-256 digest of what it wrote.
    R"(
CREATE TABLE IF NOT EXISTS fetched_files (
    directory   TEXT NOT NULL,
    name        TEXT NOT NULL,
    platform_id TEXT NOT NULL,
    position    INTEGER NOT NULL,
    bytes       INTEGER NOT NULL,
    sha256      TEXT NOT NULL,
    PRIMARY KEY (directory, name)
);
)",
    // 6: the questions `ask` put to people, each with who may answer it and, once decided, the
    // answer; and every tap on one, allowed or not, by the id of the frame that carried it (a tap
    // pushed again is one row).
    R"(
CREATE TABLE IF NOT EXISTS questions (
    card_id     TEXT PRIMARY KEY,
    to_id       TEXT NOT NULL,
    question    TEXT NOT NULL,
    choices     TEXT NOT NULL,
    answerers   TEXT NOT NULL,
    form        TEXT NOT NULL,
    asked_at    INTEGER NOT NULL,
    expires_at  INTEGER NOT NULL,
    choice      TEXT,
    answered_by TEXT,
    answer_role TEXT,
    answered_at INTEGER,
    expired     INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS question_taps (
    frame_id TEXT PRIMARY KEY,
    card_id  TEXT NOT NULL,
    user_id  TEXT NOT NULL,
    choice   TEXT,
    at       INTEGER NOT NULL,
    outcome  TEXT NOT NULL
);
)",
    // 7: the AI cards being streamed, while they are open: what each shows as last streamed, the
    // variables and the failed status a listener finishes it with, who may stop it, the process
    // that writes it (host, pid and that process's start, which a recycled pid does not share)
    // and when it was last heard from; a stop tap's decision, and the listener that claimed the
    // finishing of a card whose writer is gone. `robot` names the app (none: the unnamed one). And
    // every tap on a card's stop button, allowed or not, by the frame that carried it.
    R"(
CREATE TABLE IF NOT EXISTS open_cards (
    card_id       TEXT PRIMARY KEY,
    robot         TEXT,
    to_id         TEXT NOT NULL,
    content_key   TEXT NOT NULL,
    status_key    TEXT NOT NULL,
    failed_status TEXT NOT NULL,
    stoppers      TEXT NOT NULL,
    content       TEXT NOT NULL,
    writer_host   TEXT NOT NULL,
    writer_pid    INTEGER NOT NULL,
    writer_start  TEXT NOT NULL,
    opened_at     INTEGER NOT NULL,
    heard_at      INTEGER NOT NULL,
    stopped_by    TEXT,
    stopped_at    INTEGER,
    closer        TEXT,
    claimed_at    INTEGER
);
CREATE TABLE IF NOT EXISTS card_stop_taps (
    frame_id TEXT PRIMARY KEY,
    card_id  TEXT NOT NULL,
    user_id  TEXT NOT NULL,
    at       INTEGER NOT NULL,
    outcome  TEXT NOT NULL
);
)",
    // 8: which of the fleet's robots received or sent each message (NULL: the unnamed one, whose
    // every older row is), and the organisations of its sender and of the robot that received it
    // (DingTalk's corp ids; NULL when the message did not say). The named robots' rows are
    // indexed by robot, so that `status` finds the robots without reading every row; the unnamed
    // robot's rows cost no entry.
    R"(
ALTER TABLE messages ADD COLUMN robot TEXT;
ALTER TABLE messages ADD COLUMN sender_corp_id TEXT;
ALTER TABLE messages ADD COLUMN robot_corp_id TEXT;
CREATE INDEX IF NOT EXISTS messages_named_robot ON messages(robot) WHERE robot IS NOT NULL;
)",
    // 9: the conversation of each received one-to-one message (a group's is in its sender id), a
    // column of its row so that it costs the store no row of its own; and the robot's reactions
    // on received messages: when each was put and, once taken back, when and by whom ("reply",
    // "react --done", a listener's key). A reaction not yet taken back has no taken_at, and the
    // listeners find the old ones by when they were put.
    R"(
ALTER TABLE messages ADD COLUMN conversation_id TEXT;
CREATE TABLE IF NOT EXISTS reactions (
    platform_id     TEXT NOT NULL,
    name            TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    put_at          INTEGER NOT NULL,
    taken_at        INTEGER,
    taken_by        TEXT,
    PRIMARY KEY (platform_id, name)
);
CREATE INDEX IF NOT EXISTS reactions_on ON reactions(put_at) WHERE taken_at IS NULL;
)",
};

// The same journal in PostgreSQL, its own list of steps from its own start. Integers are 64-bit
// like SQLite's; `rowid` is named as SQLite's implicit one, so the statements that order by
// arrival read the same on both. A received message is handed out once `claimed` is 1: `inbox`
// claims rows, not a position, since listeners on several hosts commit out of id order. Meta
// keys compare byte by byte, whatever the database's collation.
constexpr std::array<const char*, 7> POSTGRES_STEPS = {
    R"(
CREATE TABLE IF NOT EXISTS messages (
    rowid       BIGSERIAL UNIQUE,
    platform_id TEXT PRIMARY KEY,
    from_id     TEXT NOT NULL,
    display     TEXT,
    is_group    BIGINT NOT NULL DEFAULT 0,
    from_me     BIGINT NOT NULL DEFAULT 0,
    body        TEXT NOT NULL,
    at          BIGINT NOT NULL,
    seen_at     BIGINT NOT NULL,
    claimed     BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS messages_at ON messages(at DESC);
CREATE INDEX IF NOT EXISTS messages_unclaimed ON messages(rowid) WHERE claimed = 0 AND from_me = 0;
CREATE TABLE IF NOT EXISTS meta (
    key   TEXT COLLATE "C" PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS attachments (
    platform_id   TEXT NOT NULL,
    position      BIGINT NOT NULL,
    kind          TEXT NOT NULL,
    name          TEXT,
    download_code TEXT NOT NULL,
    PRIMARY KEY (platform_id, position)
);
CREATE TABLE IF NOT EXISTS recalls (
    platform_id TEXT PRIMARY KEY,
    at          BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS quotes (
    platform_id TEXT PRIMARY KEY,
    quoted_id   TEXT NOT NULL,
    from_id     TEXT,
    display     TEXT,
    body        TEXT
);
CREATE TABLE IF NOT EXISTS mentions (
    platform_id TEXT NOT NULL,
    position    BIGINT NOT NULL,
    staff_id    TEXT NOT NULL,
    PRIMARY KEY (platform_id, position)
);
CREATE TABLE IF NOT EXISTS reply_routes (
    platform_id   TEXT PRIMARY KEY,
    url           TEXT NOT NULL,
    expires_at_ms BIGINT NOT NULL
);
)",
    // 2: the claim each row was handed out by, so that a run whose COMMIT went unanswered can ask
    // whether its claim committed; and a store that added a received message notifies the channel
    // corvel_dingtalk_stored (postgres_engine.hpp), with the schema as the payload, at its commit,
    // for the runs that wait with LISTEN. One notification per statement, whatever it inserted.
    R"(
ALTER TABLE messages ADD COLUMN IF NOT EXISTS claim_id TEXT;
CREATE OR REPLACE FUNCTION corvel_dingtalk_stored() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM stored WHERE from_me = 0) THEN
        PERFORM pg_notify('corvel_dingtalk_stored', TG_TABLE_SCHEMA);
    END IF;
    RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS messages_stored ON messages;
CREATE TRIGGER messages_stored AFTER INSERT ON messages REFERENCING NEW TABLE AS stored
    FOR EACH STATEMENT EXECUTE FUNCTION corvel_dingtalk_stored();
)",
    // 3: as SQLite's step 5, the files `fetch` placed.
    R"(
CREATE TABLE IF NOT EXISTS fetched_files (
    directory   TEXT NOT NULL,
    name        TEXT NOT NULL,
    platform_id TEXT NOT NULL,
    position    BIGINT NOT NULL,
    bytes       BIGINT NOT NULL,
    sha256      TEXT NOT NULL,
    PRIMARY KEY (directory, name)
);
)",
    // 4: the questions of `ask` and the taps on them, as in SQLite's step 6.
    R"(
CREATE TABLE IF NOT EXISTS questions (
    card_id     TEXT PRIMARY KEY,
    to_id       TEXT NOT NULL,
    question    TEXT NOT NULL,
    choices     TEXT NOT NULL,
    answerers   TEXT NOT NULL,
    form        TEXT NOT NULL,
    asked_at    BIGINT NOT NULL,
    expires_at  BIGINT NOT NULL,
    choice      TEXT,
    answered_by TEXT,
    answer_role TEXT,
    answered_at BIGINT,
    expired     BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS question_taps (
    frame_id TEXT PRIMARY KEY,
    card_id  TEXT NOT NULL,
    user_id  TEXT NOT NULL,
    choice   TEXT,
    at       BIGINT NOT NULL,
    outcome  TEXT NOT NULL
);
)",
    // 5: the open AI cards and the taps on their stop buttons, as in SQLite's step 7.
    R"(
CREATE TABLE IF NOT EXISTS open_cards (
    card_id       TEXT PRIMARY KEY,
    robot         TEXT,
    to_id         TEXT NOT NULL,
    content_key   TEXT NOT NULL,
    status_key    TEXT NOT NULL,
    failed_status TEXT NOT NULL,
    stoppers      TEXT NOT NULL,
    content       TEXT NOT NULL,
    writer_host   TEXT NOT NULL,
    writer_pid    BIGINT NOT NULL,
    writer_start  TEXT NOT NULL,
    opened_at     BIGINT NOT NULL,
    heard_at      BIGINT NOT NULL,
    stopped_by    TEXT,
    stopped_at    BIGINT,
    closer        TEXT,
    claimed_at    BIGINT
);
CREATE TABLE IF NOT EXISTS card_stop_taps (
    frame_id TEXT PRIMARY KEY,
    card_id  TEXT NOT NULL,
    user_id  TEXT NOT NULL,
    at       BIGINT NOT NULL,
    outcome  TEXT NOT NULL
);
)",
    // 6: each message's robot and organisations, as in SQLite's step 8; and the unclaimed rows by
    // robot, so that a robot's claim does not read past another's rows that nobody drains. That
    // index replaces step 1's of the unclaimed rows: a claim of every robot's (and an older
    // program's) scans it whole, which holds only the rows not handed out yet, and each stored
    // message costs one index entry fewer. The named robots' rows by robot, as in SQLite.
    R"(
ALTER TABLE messages ADD COLUMN IF NOT EXISTS robot TEXT;
ALTER TABLE messages ADD COLUMN IF NOT EXISTS sender_corp_id TEXT;
ALTER TABLE messages ADD COLUMN IF NOT EXISTS robot_corp_id TEXT;
CREATE INDEX IF NOT EXISTS messages_unclaimed_by_robot ON messages ((COALESCE(robot, '')), rowid)
    WHERE claimed = 0 AND from_me = 0;
DROP INDEX IF EXISTS messages_unclaimed;
CREATE INDEX IF NOT EXISTS messages_named_robot ON messages(robot) WHERE robot IS NOT NULL;
)",
    // 7: the conversations of one-to-one messages and the robot's reactions, as in SQLite's step 9.
    R"(
ALTER TABLE messages ADD COLUMN IF NOT EXISTS conversation_id TEXT;
CREATE TABLE IF NOT EXISTS reactions (
    platform_id     TEXT NOT NULL,
    name            TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    put_at          BIGINT NOT NULL,
    taken_at        BIGINT,
    taken_by        TEXT,
    PRIMARY KEY (platform_id, name)
);
CREATE INDEX IF NOT EXISTS reactions_on ON reactions(put_at) WHERE taken_at IS NULL;
)",
};

// Where the two backends differ: their steps and where the version is kept. SQLite keeps the version in the file's header; PostgreSQL in the meta table, which its
// first step makes (before it: version 0). PostgreSQL takes no lock for a transaction as a whole, so
// two hosts making the tables at once would collide: its upgrades wait for each other on a lock of
// the journal's own.
struct BackendSchema {
  std::span<const char* const> steps;
  const char* has_version;  // a query giving 0 when there is no version to read yet; none: always one
  const char* version;
  std::string (*set_version)(std::int64_t version);
  const char* upgrade_lock;  // none: the transaction's own lock serialises upgrades
};

const BackendSchema SQLITE_SCHEMA{
    .steps = SQLITE_STEPS,
    .has_version = nullptr,
    .version = "PRAGMA user_version",
    .set_version = [](std::int64_t version) { return "PRAGMA user_version = " + std::to_string(version); },
    .upgrade_lock = nullptr,
};

const BackendSchema POSTGRES_SCHEMA{
    .steps = POSTGRES_STEPS,
    .has_version = "SELECT to_regclass('meta') IS NOT NULL",
    .version = "SELECT CAST(value AS BIGINT) FROM meta WHERE key = 'schema_version'",
    .set_version =
        [](std::int64_t version) {
          return "INSERT INTO meta (key, value) VALUES ('schema_version', '" + std::to_string(version) +
                 "') ON CONFLICT (key) DO UPDATE SET value = excluded.value";
        },
    .upgrade_lock = "SELECT pg_advisory_xact_lock(5170294137)",
};

const BackendSchema& schema_of(const sql::Database& database) {
  return database.backend() == sql::Backend::PostgreSQL ? POSTGRES_SCHEMA : SQLITE_SCHEMA;
}

std::int64_t current_version(const BackendSchema& schema) { return static_cast<std::int64_t>(schema.steps.size()); }

// The first column of the first row `sql` gives; 0 when it gives none.
std::expected<std::int64_t, std::string> first_number(sql::Database& database, const char* sql) {
  auto statement = database.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? statement->column_int64(0) : 0;
}

std::expected<std::int64_t, std::string> stored_version(sql::Database& database, const BackendSchema& schema) {
  if (schema.has_version != nullptr) {
    auto has_version = first_number(database, schema.has_version);
    if (!has_version || *has_version == 0) return has_version;
  }
  return first_number(database, schema.version);
}

// Runs the missing steps; gives the version found under the write lock when it needed none
// (another process may have upgraded while this one waited), else the new version.
std::expected<std::int64_t, std::string> upgrade(sql::Database& database, const BackendSchema& schema) {
  auto transaction = sql::Transaction::begin(database, sql::Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (schema.upgrade_lock != nullptr) {
    if (auto locked = database.execute(schema.upgrade_lock); !locked) return std::unexpected(std::move(locked.error()));
  }
  auto version = stored_version(database, schema);
  if (!version) return std::unexpected(std::move(version.error()));
  const std::int64_t current = current_version(schema);
  if (*version >= current) return *version;
  // A negative version is none this program ever wrote; the steps only add what is missing, so
  // running them all is safe.
  for (auto step = std::max<std::int64_t>(*version, 0); step < current; ++step) {
    if (auto done = database.execute(schema.steps[static_cast<std::size_t>(step)]); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  const std::string set_version = schema.set_version(current);
  if (auto set = database.execute(set_version.c_str()); !set) return std::unexpected(std::move(set.error()));
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return current;
}

std::string newer_journal_text(std::string_view journal, std::int64_t version, std::int64_t current) {
  return std::string(journal) + " was written by a newer corvel-dingtalk (journal schema " + std::to_string(version) +
         ", this program knows up to " + std::to_string(current) + ")";
}

}  // namespace

int schema_version() { return static_cast<int>(SQLITE_STEPS.size()); }

std::expected<void, std::string> prepare_schema(sql::Database& database, std::string_view journal,
                                                JournalAccess access) {
  const BackendSchema& schema = schema_of(database);
  const std::int64_t current = current_version(schema);
  auto version = stored_version(database, schema);
  if (!version) return std::unexpected("reading the schema version: " + version.error());
  if (*version < current) {
    version = upgrade(database, schema);
    if (!version) return std::unexpected("creating tables: " + version.error());
  }
  if (*version <= current) return {};
  if (access == JournalAccess::Read) return database.refuse_writes();
  return std::unexpected(newer_journal_text(journal, *version, current) + "; refusing to write to it");
}

std::expected<std::optional<std::string>, std::string> newer_journal(sql::Database& database,
                                                                     std::string_view journal) {
  const BackendSchema& schema = schema_of(database);
  auto version = stored_version(database, schema);
  if (!version) return std::unexpected("reading the schema version: " + version.error());
  if (*version <= current_version(schema)) return std::nullopt;
  return newer_journal_text(journal, *version, current_version(schema));
}

}  // namespace corvel_dingtalk
