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

// The `attachments` table: what a received message carried besides its text, one row per
// attachment, keyed by the message's platform_id and its position (from 0) in the message.
namespace corvel_dingtalk {

struct StoredAttachment {
  std::string kind;  // "picture", "audio", "video" or "file"
  std::optional<std::string> name;
  std::string download_code;

  friend bool operator==(const StoredAttachment&, const StoredAttachment&) = default;
};

// Adds the rows of the messages' attachments; the caller's transaction keeps them with the
// messages' rows.
std::expected<void, std::string> store_attachments(sql::Database& database,
                                                   std::span<const comms_adapter::Inbound* const> messages);

// The message's attachments in order; none for a message without any or with no row.
std::expected<std::vector<StoredAttachment>, std::string> attachments_of(sql::Database& database,
                                                                         std::string_view platform_id);

// Appends what `recent --json` and `inbox --json` add for a row with attachments, after their
// own keys: "id" (the platform id) and "attachments" ([{"kind", "name"}, …]). Rows without
// attachments keep their lines as they were.
void append_attachment_keys(OrderedJson& record, const std::string& platform_id,
                            const std::vector<StoredAttachment>& attachments);

}  // namespace corvel_dingtalk
