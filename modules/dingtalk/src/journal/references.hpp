#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comms_adapter/channel.hpp"
#include "journal/database.hpp"
#include "json_output.hpp"

// The `quotes` and `mentions` tables: the earlier message a message quotes (or, for a sent
// reply, answers), and the staff ids a group message mentions, keyed by the message's
// platform_id.
namespace corvel_dingtalk {

struct References {
  std::optional<comms_adapter::Quote> reply_to;
  std::vector<std::string> mentions;

  bool empty() const { return !reply_to && mentions.empty(); }
};

// Adds the rows of the messages' quotes and mentions; the caller's transaction keeps them with the
// messages' rows. What a quote does not say of the quoted message is taken from the journal's row
// of it, when there is one (the batch's own rows are written first).
std::expected<void, std::string> store_references(sql::Database& database,
                                                  std::span<const comms_adapter::Inbound* const> messages);

// What the journal keeps of the message's quote and mentions.
std::expected<References, std::string> references_of(sql::Database& database, std::string_view platform_id);

// Appends, after a record's other keys, "reply_to": {"id", "from", "display", "body"} when the
// message quotes one and "mentions": [...] when it mentions anyone.
void append_reference_keys(OrderedJson& record, const References& references);

// The line that stands before a quoting message in text listings, marked so it cannot be taken
// for a message of its own: "↳ quoting {name}: {excerpt}\n", its text on one line.
std::string quote_line(const comms_adapter::Quote& quote);

}  // namespace corvel_dingtalk
