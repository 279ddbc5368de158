#include "journal/reply_routes.hpp"

#include <utility>

namespace corvel_dingtalk {
namespace {

constexpr const char* INSERT_ROUTE = "INSERT INTO reply_routes (platform_id, url, expires_at_ms) VALUES (?1, ?2, ?3)";
constexpr const char* DELETE_EXPIRED = "DELETE FROM reply_routes WHERE expires_at_ms < ?1";

}  // namespace

std::expected<void, std::string> store_reply_route(sql::Database& database, std::string_view platform_id,
                                                   const comms_adapter::ReplyRoute& route) {
  auto statement = database.cached(INSERT_ROUTE);
  if (!statement) return std::unexpected(std::move(statement.error()));
  sql::Statement& insert = **statement;
  for (auto bound : {insert.bind(1, platform_id), insert.bind(2, std::string_view(route.url)),
                     insert.bind(3, route.expires_at_ms)}) {
    if (!bound) return bound;
  }
  auto done = insert.run();
  insert.reset();
  return done;
}

std::expected<void, std::string> forget_expired_routes(sql::Database& database, std::int64_t now_ms) {
  auto remove = database.prepare(DELETE_EXPIRED);
  if (!remove) return std::unexpected(std::move(remove.error()));
  if (auto bound = remove->bind(1, now_ms); !bound) return bound;
  return remove->run();
}

}  // namespace corvel_dingtalk
