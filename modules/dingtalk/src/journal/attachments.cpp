#include "journal/attachments.hpp"

#include <utility>

namespace corvel_dingtalk {
namespace {

constexpr const char* INSERT_ATTACHMENT =
    "INSERT INTO attachments (platform_id, position, kind, name, download_code) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* SELECT_ATTACHMENTS =
    "SELECT kind, name, download_code FROM attachments WHERE platform_id = ?1 ORDER BY position";

}  // namespace

std::expected<void, std::string> store_attachments(sql::Database& database, std::string_view platform_id,
                                                   const std::vector<comms_adapter::Attachment>& attachments) {
  for (std::size_t position = 0; position < attachments.size(); ++position) {
    const auto& attachment = attachments[position];
    auto statement = database.cached(INSERT_ATTACHMENT);
    if (!statement) return std::unexpected(std::move(statement.error()));
    sql::Statement& insert = **statement;
    for (auto bound : {insert.bind(1, platform_id), insert.bind(2, static_cast<std::int64_t>(position)),
                       insert.bind(3, comms_adapter::kind_name(attachment.kind)), insert.bind(4, attachment.name),
                       insert.bind(5, std::string_view(attachment.download_code))}) {
      if (!bound) return bound;
    }
    auto done = insert.run();
    insert.reset();
    if (!done) return done;
  }
  return {};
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
