#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "records.hpp"

namespace listen_soak {

// The robot messages of a run, from the sandbox's records to the journal.
struct Ledger {
  std::uint64_t pushed = 0;        // robot message frames the sandbox pushed
  std::uint64_t delivered = 0;     // ... that reached a connection
  std::uint64_t acknowledged = 0;  // ... that a client acknowledged with code 200
  std::uint64_t journaled = 0;     // ... whose msgId is in the journal
  std::uint64_t journal_rows = 0;
  // Acknowledged messages absent from the journal, or in it more than once: one line each, with
  // the push and the acknowledgement as the sandbox recorded them.
  std::vector<std::string> missing;
  std::vector<std::string> duplicated;
};

// The journal's rows by platform id (DingTalk's msgId), and how many rows have each.
using JournalRows = std::map<std::string, std::uint64_t>;

// Holds every acknowledged robot message against the journal's rows.
Ledger reconcile(const StreamRecords& records, const JournalRows& rows);

// Reads the journal (an SQLite file, absent when listen never stored anything) and reconciles. The
// error says why the journal could not be read.
std::expected<Ledger, std::string> reconcile(const StreamRecords& records, const std::filesystem::path& journal);

}  // namespace listen_soak
