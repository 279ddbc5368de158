#include "verbs/import.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "journal/journal_copy.hpp"
#include "journal/messages.hpp"
#include "journal/spilled_line.hpp"
#include "json_output.hpp"

namespace corvel_dingtalk {
namespace {

// The messages of every line that begins with "{", or the first such line's fault.
std::expected<std::vector<comms_adapter::Inbound>, std::string> read_spilled(std::istream& in,
                                                                             const std::string& source) {
  std::vector<comms_adapter::Inbound> messages;
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.starts_with('{')) continue;
    auto message = parse_spilled_line(line);
    if (!message) {
      return std::unexpected("import: " + source + " line " + std::to_string(number) +
                             " is not a message that listen could not store (" + message.error() + ")");
    }
    messages.push_back(std::move(*message));
  }
  if (in.bad()) return std::unexpected("import: reading " + source + " failed");
  return messages;
}

// A SQLite database file begins with these 16 bytes.
constexpr std::string_view SQLITE_HEADER{"SQLite format 3\0", 16};

bool is_sqlite_file(const std::string& source) {
  std::ifstream file(source, std::ios::binary);
  std::string header(SQLITE_HEADER.size(), '\0');
  return file.read(header.data(), static_cast<std::streamsize>(header.size())) && header == SQLITE_HEADER;
}

// "{done} {added} message(s), {already} already in the journal", or with --json
// {"{done}":added,"already_in_journal":already}.
void print_counts(const std::string& done, std::size_t added, std::size_t already, bool json) {
  if (json) {
    std::cout << json_line(OrderedJson{{done, added}, {"already_in_journal", already}}) << std::flush;
  } else {
    std::cout << done << " " << added << " message(s), " << already << " already in the journal" << std::endl;
  }
}

// A journal file into the PostgreSQL journal: the one move between the two that makes sense.
VerbResult copy_journal_file(const std::string& source, bool json) {
  auto postgres = postgres_journal();
  if (!postgres) return std::unexpected("import: " + postgres.error());
  if (!*postgres) {
    return std::unexpected("import: " + source +
                           " is a journal file; copying one needs CORVEL_DINGTALK_JOURNAL to name a PostgreSQL database");
  }
  auto file = open_messages_file(source, JournalAccess::Read);
  if (!file) return std::unexpected("import: " + file.error());
  auto path = messages_path();
  if (!path) return std::unexpected(path.error());
  auto journal = open_messages(*path);
  if (!journal) return std::unexpected("import: " + journal.error());
  auto copied = copy_journal(*file, *journal);
  if (!copied) return std::unexpected("import: " + copied.error());
  print_counts("copied", copied->added, copied->already_there, json);
  return 0;
}

}  // namespace

VerbResult import_verb(const Args& args) {
  const Args words = positionals(args);
  if (words.size() != 1 || words[0].empty()) return std::unexpected("usage: dingtalk import <file|->");
  const std::string& source = words[0];
  if (source != "-" && is_sqlite_file(source)) return copy_journal_file(source, has_flag(args, "--json"));
  std::expected<std::vector<comms_adapter::Inbound>, std::string> messages;
  if (source == "-") {
    messages = read_spilled(std::cin, "standard input");
  } else {
    std::ifstream file(source, std::ios::binary);
    if (!file) return std::unexpected("import: cannot open " + source + ": " + std::strerror(errno));
    messages = read_spilled(file, source);
  }
  if (!messages) return std::unexpected(messages.error());

  auto path = messages_path();
  if (!path) return std::unexpected(path.error());
  auto journal = open_messages(*path);
  if (!journal) return std::unexpected(journal.error());
  // All or nothing: a failure part-way leaves the journal as it was, so the run can be repeated.
  auto transaction = sql::Transaction::begin(*journal, sql::Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected("import: " + transaction.error());
  std::size_t added = 0;
  for (const auto& message : *messages) {
    auto stored = store_message(*journal, message);
    if (!stored) return std::unexpected("import: " + stored.error());
    if (*stored) ++added;
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected("import: " + committed.error());
  print_counts("imported", added, messages->size() - added, has_flag(args, "--json"));
  return 0;
}

}  // namespace corvel_dingtalk
