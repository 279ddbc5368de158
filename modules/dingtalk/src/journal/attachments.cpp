#include "journal/attachments.hpp"

#include <utility>

#include "journal/row_insert.hpp"

namespace corvel_dingtalk {
namespace {

const sql::RowInsert INSERT_ATTACHMENTS("INSERT INTO attachments (platform_id, position, kind, name, download_code)",
                                            "tittt", "");
constexpr const char* SELECT_ATTACHMENTS =
    "SELECT kind, name, download_code FROM attachments WHERE platform_id = ?1 ORDER BY position";

}  // namespace

std::expected<void, std::string> store_attachments(sql::Database& database,
                                                   std::span<const comms_adapter::Inbound* const> messages) {
  std::vector<sql::Value> rows;
  for (const comms_adapter::Inbound* message : messages) {
    for (std::size_t position = 0; position < message->attachments.size(); ++position) {
      const auto& attachment = message->attachments[position];
      rows.insert(rows.end(), {std::string_view(message->platform_id), static_cast<std::int64_t>(position),
                               comms_adapter::kind_name(attachment.kind), sql::text_or_null(attachment.name),
                               std::string_view(attachment.download_code)});
    }
  }
  return INSERT_ATTACHMENTS.run(database, rows);
}

std::expected<std::vector<StoredAttachment>, std::string> attachments_of(sql::Database& database,
                                                                         std::string_view platform_id) {
  auto statement = database.cached(SELECT_ATTACHMENTS);
  if (!statement) return std::unexpected(std::move(statement.error()));
  sql::Statement& select = **statement;
  if (auto bound = select.bind(1, platform_id); !bound) return std::unexpected(std::move(bound.error()));
  std::vector<StoredAttachment> found;
  for (;;) {
    auto more = select.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    found.push_back(StoredAttachment{.kind = select.column_text(0).value_or(""),
                                     .name = select.column_text(1),
                                     .download_code = select.column_text(2).value_or("")});
  }
  select.reset();  // ends the statement's read before the caller goes on
  return found;
}

void append_attachment_keys(OrderedJson& record, const std::string& platform_id,
                            const std::vector<StoredAttachment>& attachments) {
  OrderedJson list = OrderedJson::array();
  for (const auto& attachment : attachments) {
    list.push_back(OrderedJson{{"kind", attachment.kind}, {"name", string_or_null(attachment.name)}});
  }
  record["id"] = platform_id;
  record["attachments"] = std::move(list);
}

}  // namespace corvel_dingtalk
