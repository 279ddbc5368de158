// journal-gen: writes made-up traffic into a message journal with the program's own store code.
//
//   journal-gen fill JOURNAL RECEIVED [--sent N] [--owner-only] [--prefix P] [--batch B] [--allowlist FILE]
//   journal-gen rewind JOURNAL N
//
// `fill` appends RECEIVED received messages and N sent ones spread among them, B rows per
// transaction (10000; 1 lets readers see every row as it lands); platform ids are "{P}-{index}",
// so fills with different prefixes add up. --allowlist also writes the allowlist of the cast.
// `rewind` moves the dispatch cursor back so that the newest N received rows are new again.

#include <charconv>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "allowlist_file.hpp"
#include "journal/cursor.hpp"
#include "journal/messages.hpp"
#include "traffic.hpp"

namespace {

using Result = std::expected<void, std::string>;

std::optional<std::uint64_t> count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct Fill {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  journal_gen::Cast cast = journal_gen::Cast::Fleet;
  std::string prefix = "gen";
  std::uint64_t batch = 10000;
  std::optional<std::string> allowlist;
};

std::expected<Fill, std::string> parse_fill(const std::vector<std::string>& args) {
  Fill fill;
  auto received = args.empty() ? std::nullopt : count(args[0]);
  if (!received) return std::unexpected("fill needs a count of received messages");
  fill.received = *received;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--owner-only") {
      fill.cast = journal_gen::Cast::OwnerOnly;
      continue;
    }
    if (i + 1 >= args.size()) return std::unexpected(option + " needs a value");
    const std::string& value = args[++i];
    if (option == "--prefix") {
      fill.prefix = value;
    } else if (option == "--allowlist") {
      fill.allowlist = value;
    } else if (option == "--sent" || option == "--batch") {
      auto number = count(value);
      if (!number || (option == "--batch" && *number == 0)) return std::unexpected("bad " + option + " " + value);
      (option == "--sent" ? fill.sent : fill.batch) = *number;
    } else {
      return std::unexpected("unknown option " + option);
    }
  }
  return fill;
}

Result store(corvel_dingtalk::sql::Database& journal, const comms_adapter::Inbound& message) {
  auto stored = corvel_dingtalk::store_message(journal, message);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

Result fill(corvel_dingtalk::sql::Database& journal, const Fill& plan) {
  using corvel_dingtalk::sql::Transaction;
  std::optional<Transaction> batch;
  std::uint64_t sent = 0;
  for (std::uint64_t i = 0; i < plan.received; ++i) {
    if (!batch) {
      auto begun = Transaction::begin(journal, Transaction::Kind::Deferred);
      if (!begun) return std::unexpected(std::move(begun.error()));
      batch.emplace(std::move(*begun));
    }
    if (auto stored = store(journal, journal_gen::received(plan.cast, plan.prefix, i)); !stored) return stored;
    // Sent messages land evenly among the received ones.
    for (; sent < plan.sent && sent * plan.received <= i * plan.sent; ++sent) {
      if (auto stored = store(journal, journal_gen::sent(plan.prefix, sent, i)); !stored) return stored;
    }
    if ((i + 1) % plan.batch == 0 || i + 1 == plan.received) {
      if (auto committed = batch->commit(); !committed) return committed;
      batch.reset();
    }
  }
  return {};
}

// The cursor goes to the received row just older than the newest `newest`, or to 0.
Result rewind(corvel_dingtalk::sql::Database& journal, std::uint64_t newest) {
  auto statement = journal.prepare(
      "SELECT rowid FROM messages WHERE from_me = 0 ORDER BY rowid DESC LIMIT 1 OFFSET ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind(1, static_cast<std::int64_t>(newest)); !bound) return bound;
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return corvel_dingtalk::write_cursor(journal, *row ? statement->column_int64(0) : 0);
}

Result run(const std::vector<std::string>& args) {
  if (args.size() < 3) return std::unexpected("usage: journal-gen fill|rewind JOURNAL COUNT [options]");
  auto journal = corvel_dingtalk::open_messages(args[1]);
  if (!journal) return std::unexpected(std::move(journal.error()));
  if (args[0] == "rewind") {
    auto newest = count(args[2]);
    if (!newest) return std::unexpected("rewind needs a count of rows");
    return rewind(*journal, *newest);
  }
  if (args[0] != "fill") return std::unexpected("unknown command " + args[0]);
  auto plan = parse_fill(std::vector<std::string>(args.begin() + 2, args.end()));
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (plan->allowlist) {
    auto written = corvel_dingtalk::write_allowlist(*plan->allowlist, journal_gen::cast_allowlist());
    if (!written) return written;
  }
  return fill(*journal, *plan);
}

}  // namespace

int main(int argc, char** argv) {
  auto done = run(std::vector<std::string>(argv + 1, argv + argc));
  if (done) return 0;
  std::cerr << "journal-gen: " << done.error() << '\n';
  return 1;
}
