#include "comms_adapter/disclose.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "comms_adapter/clock.hpp"
#include "comms_adapter/files.hpp"
#include "comms_adapter/dingtalk/json_record.hpp"

namespace comms_adapter::disclose {
namespace {

// Stops the build if the line no longer contains the operator's name.
static_assert(DISCLOSURE_LINE.find(OPERATOR_NAME) != std::string_view::npos);

Store read_ledger(const std::filesystem::path& directory) {
  auto text = files::read(directory / LEDGER_FILE);
  // A missing or unreadable ledger counts as empty, so the line is shown again rather than left
  // out.
  if (!text) return {};
  return Store::parse(*text).value_or(Store{});
}

}  // namespace

std::string disclosure_line() {
  const char* given = std::getenv(std::string(OPERATOR_VARIABLE).c_str());
  std::string name = given ? given : "";
  std::ranges::replace_if(name, [](unsigned char c) { return c < 0x20 || c == 0x7f; }, ' ');
  const auto first = name.find_first_not_of(' ');
  if (first == std::string::npos) return std::string(DISCLOSURE_LINE);
  name = name.substr(first, name.find_last_not_of(' ') - first + 1);
  const std::size_t at = DISCLOSURE_LINE.find(OPERATOR_NAME);
  std::string line(DISCLOSURE_LINE);
  return line.replace(at, OPERATOR_NAME.size(), name);
}

std::optional<Store> Store::parse(std::string_view text) {
  // The strict reader: a duplicated key, trailing text or invalid UTF-8 make the ledger unreadable.
  auto document = dingtalk::json_record::parse(text);
  if (!document || !document->is_object()) return std::nullopt;
  Store store;
  auto last = document->find("last");
  if (last == document->end()) return store;
  if (!last->is_object()) return std::nullopt;
  for (const auto& [key, seconds] : last->items()) {
    // One negative, fractional or non-numeric time makes the whole ledger unreadable.
    if (!seconds.is_number_unsigned()) return std::nullopt;
    store.last[key] = seconds.get<std::uint64_t>();
  }
  return store;
}

std::string Store::to_json() const {
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  for (const auto& [key, seconds] : last) entries[key] = seconds;
  nlohmann::ordered_json ledger{{"last", std::move(entries)}};
  // Invalid UTF-8 in a key is written as the replacement character; the default handler would
  // throw.
  return ledger.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool disclosure_due(std::optional<std::uint64_t> last, std::int64_t now) {
  if (!last) return true;
  if (now <= 0) return false;
  auto current = static_cast<std::uint64_t>(now);
  // A clock set back counts as no time elapsed; the bare unsigned subtraction would wrap to a huge
  // value. A gap of exactly DISCLOSURE_WINDOW is not yet due.
  std::uint64_t elapsed = current > *last ? current - *last : 0;
  return elapsed > DISCLOSURE_WINDOW;
}

Enforced enforce(const std::filesystem::path& directory, std::string_view key, std::string_view text) {
  Store ledger = read_ledger(directory);
  auto entry = ledger.last.find(key);
  auto last = entry == ledger.last.end() ? std::nullopt : std::optional(entry->second);
  if (!disclosure_due(last, epoch_seconds())) return {std::string(text), false};
  std::string disclosed = disclosure_line();
  disclosed += "\n\n";
  disclosed += text;
  return {std::move(disclosed), true};
}

std::expected<void, std::string> record(const std::filesystem::path& directory, std::string_view key) {
  if (auto created = files::create_directories(directory); !created) {
    return std::unexpected("disclosure store dir: " + created.error());
  }
  // Held over reading, changing and replacing, so that two writers do not lose each other's entry.
  // The lock file lies in the directory, which must therefore exist first.
  auto lock = files::ExclusiveLock::acquire(files::lock_file_for(directory / LEDGER_FILE));
  if (!lock) return std::unexpected("disclosure store write: " + lock.error());
  Store ledger = read_ledger(directory);
  ledger.last[std::string(key)] = static_cast<std::uint64_t>(epoch_seconds());
  auto written = files::replace(directory / LEDGER_FILE, ledger.to_json());
  if (!written) return std::unexpected("disclosure store write: " + written.error());
  return {};
}

}  // namespace comms_adapter::disclose
