#include "journal/reply_routes.hpp"

#include <utility>

#include "journal/row_insert.hpp"

namespace corvel_dingtalk {
namespace {

const sql::RowInsert INSERT_ROUTES("INSERT INTO reply_routes (platform_id, url, expires_at_ms)", "tti", "");
constexpr const char* DELETE_EXPIRED = "DELETE FROM reply_routes WHERE expires_at_ms < ?1";

}  // namespace

std::expected<void, std::string> store_reply_routes(sql::Database& database,
                                                    std::span<const comms_adapter::Inbound* const> messages) {
  std::vector<sql::Value> rows;
  rows.reserve(messages.size() * INSERT_ROUTES.columns());
  for (const comms_adapter::Inbound* message : messages) {
    if (const auto& route = message->reply_route) {
      rows.insert(rows.end(), {std::string_view(message->platform_id), std::string_view(route->url), route->expires_at_ms});
    }
  }
  return INSERT_ROUTES.run(database, rows);
}

std::expected<void, std::string> forget_expired_routes(sql::Database& database, std::int64_t now_ms) {
  auto remove = database.prepare(DELETE_EXPIRED);
  if (!remove) return std::unexpected(std::move(remove.error()));
  if (auto bound = remove->bind(1, now_ms); !bound) return bound;
  return remove->run();
}

}  // namespace corvel_dingtalk
