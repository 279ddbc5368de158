#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The disclosure ledger: every person the fleet writes to is told, at first contact within
// 24 hours, that an AI assistant takes part in the conversation.
//
// "disclosures.json" in the caller's directory holds {"last": {conversation key: seconds}}, the
// time of the fleet's last message to each conversation. A ledger that cannot be read counts as
// empty, so when in doubt the line is added. Writers replace the file whole under a lock.
namespace comms_adapter::disclose {

inline constexpr std::string_view OPERATOR_NAME = "Halvorn";
inline constexpr std::string_view DISCLOSURE_LINE =
    "[This conversation includes an AI assistant operated by Halvorn; messages may be written or drafted by AI.]";
// The setting that names the operator in the line; unset or blank, OPERATOR_NAME (DISCLOSURE_LINE).
inline constexpr std::string_view OPERATOR_VARIABLE = "CORVEL_DINGTALK_OPERATOR";
inline constexpr std::string_view LEDGER_FILE = "disclosures.json";
// How long, in seconds, one disclosure covers a conversation.
inline constexpr std::uint64_t DISCLOSURE_WINDOW = 86400;

struct Store {
  std::map<std::string, std::uint64_t, std::less<>> last;

  // The ledger's text; none when it is not a ledger.
  static std::optional<Store> parse(std::string_view text);
  // Pretty-printed, two spaces, keys in byte order, no final line feed.
  std::string to_json() const;
};

struct Enforced {
  std::string text;
  bool disclosed = false;
};

// The disclosure line naming the operator OPERATOR_VARIABLE gives (trimmed, any control character
// a space, so that it stays one line), else DISCLOSURE_LINE.
std::string disclosure_line();

// Whether `now` (seconds since the epoch; 0 for a clock before it) calls for the line, given the
// conversation's last message: none, or more than DISCLOSURE_WINDOW seconds ago.
bool disclosure_due(std::optional<std::uint64_t> last, std::int64_t now);

// The text to send to `key`: with disclosure_line() and a blank line in front when due.
// Reads the ledger; never writes and never fails.
Enforced enforce(const std::filesystem::path& directory, std::string_view key, std::string_view text);

// Notes that a message went to `key` now. Errors: "disclosure store dir: {error}",
// "disclosure store write: {error}".
std::expected<void, std::string> record(const std::filesystem::path& directory, std::string_view key);

}  // namespace comms_adapter::disclose
