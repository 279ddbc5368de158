#include "journal/fetched_files.hpp"

#include <utility>

namespace corvel_dingtalk {
namespace {

constexpr const char* SELECT_FETCHED =
    "SELECT platform_id, position, bytes, sha256 FROM fetched_files WHERE directory = ?1 AND name = ?2";
constexpr const char* RECORD_FETCHED =
    "INSERT INTO fetched_files (directory, name, platform_id, position, bytes, sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT (directory, name) DO UPDATE SET platform_id = excluded.platform_id, position = excluded.position, "
    "bytes = excluded.bytes, sha256 = excluded.sha256";

}  // namespace

std::expected<std::optional<FetchedFile>, std::string> fetched_file(sql::Database& database, std::string_view directory,
                                                                    std::string_view name) {
  auto select = database.prepare(SELECT_FETCHED);
  if (!select) return std::unexpected(std::move(select.error()));
  for (auto bound : {select->bind(1, directory), select->bind(2, name)}) {
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  auto row = select->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  return FetchedFile{select->column_text(0).value_or(""), select->column_int64(1), select->column_int64(2),
                     select->column_text(3).value_or("")};
}

std::expected<void, std::string> record_fetched_file(sql::Database& database, std::string_view directory,
                                                     std::string_view name, const FetchedFile& file) {
  auto insert = database.prepare(RECORD_FETCHED);
  if (!insert) return std::unexpected(std::move(insert.error()));
  for (auto bound : {insert->bind(1, directory), insert->bind(2, name), insert->bind(3, std::string_view(file.message_id)),
                     insert->bind(4, file.position), insert->bind(5, file.bytes),
                     insert->bind(6, std::string_view(file.sha256))}) {
    if (!bound) return bound;
  }
  return insert->run();
}

}  // namespace corvel_dingtalk
