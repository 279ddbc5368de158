#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>

// The program's own state (the journal, the ledger, the allowlist, their locks) holds messages and
// contacts: only the account that runs the fleet may read it.
namespace corvel_dingtalk {

// Takes group and other access away from each of `files` that has any, and logs one warning
// naming `subject` and the modes before and after. A file that cannot be changed is logged too,
// and never stops the caller: the data stays as reachable as it was.
void keep_private(const std::filesystem::path& subject, std::initializer_list<std::filesystem::path> files);

// Readies the journal at `path` before SQLite opens it: its directory, when missing, is created
// 0700; an existing journal (with its -wal and -shm files) readable by others is made private;
// a new one is created 0600, which SQLite passes on to the -wal and -shm files it makes.
// Error: "creating {path}: {error}".
std::expected<void, std::string> prepare_journal_file(const std::filesystem::path& path);

}  // namespace corvel_dingtalk
