#include "verbs/import.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "args.hpp"
#include "journal/messages.hpp"
#include "journal/spilled_line.hpp"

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

}  // namespace

VerbResult import_verb(const Args& args) {
  const Args words = positionals(args);
  if (words.size() != 1 || words[0].empty()) return std::unexpected("usage: dingtalk import <file|->");
  const std::string& source = words[0];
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
  std::cout << "imported " << added << " message(s), " << messages->size() - added << " already in the journal"
            << std::endl;
  return 0;
}

}  // namespace corvel_dingtalk
