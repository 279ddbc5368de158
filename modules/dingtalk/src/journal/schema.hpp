#pragma once

#include <expected>
#include <optional>
#include <filesystem>
#include <string>

#include "journal/database.hpp"

// The journal's schema and its versions. The version is the number of schema steps (schema.cpp)
// the journal has been through, each backend with its own list: in SQLite the file's
// `PRAGMA user_version`, in PostgreSQL the meta table's "schema_version". Journals made before the
// version was kept have the first step's tables at version 0.
//
// Steps only ever add tables and indexes, so a program that knows fewer steps can still read and
// write everything it knows in a journal upgraded by a newer one. A journal newer than this
// program is still read, but never written: a newer program may keep promises in tables this one
// does not know about.
namespace corvel_dingtalk {

// What the opener of the journal means to do with it.
enum class JournalAccess { Read, Write };

// The version this program brings every SQLite journal it writes to.
int schema_version();

// Brings the journal (named `journal` in errors) up to this program's schema, in one write transaction that
// re-reads the version, so two processes upgrading at once do it once. A journal newer than
// this program is made read-only for Read, and refused for Write:
// "{journal} was written by a newer corvel-dingtalk (journal schema {N}, this program knows up to
// {M}); refusing to write to it". A failing step is "creating tables: {error}".
std::expected<void, std::string> prepare_schema(sql::Database& database, std::string_view journal,
                                                JournalAccess access);

// What prepare_schema says of a journal newer than this program, before "; refusing to write to
// it"; none when this program knows its schema.
std::expected<std::optional<std::string>, std::string> newer_journal(sql::Database& database,
                                                                     std::string_view journal);

}  // namespace corvel_dingtalk
