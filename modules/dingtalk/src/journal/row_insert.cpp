#include "journal/row_insert.hpp"

#include <bit>
#include <utility>

namespace corvel_dingtalk::sql {
namespace {

std::expected<void, std::string> bind(Statement& statement, int index, const Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return statement.bind(index, *number);
  if (const auto* text = std::get_if<std::string_view>(&value)) return statement.bind(index, *text);
  return statement.bind(index, std::optional<std::string>());
}

}  // namespace

const char* RowInsert::text(std::size_t size) const {
  std::call_once(made_[size], [this, size] {
    std::string& sql = texts_[size];
    sql = head_;
    int parameter = 0;
    for (std::size_t row = 0; row < (std::size_t{1} << size); ++row) {
      sql += row == 0 ? " (" : ", (";
      for (int column = 0; column < columns_; ++column) {
        if (column > 0) sql += ", ";
        sql += '?';
        sql += std::to_string(++parameter);
      }
      sql += ')';
    }
    sql += tail_;
  });
  return texts_[size].c_str();
}

std::expected<void, std::string> RowInsert::run(Database& database, std::span<const Value> values,
                                                const std::function<void(const Statement&)>& returned) const {
  const auto width = static_cast<std::size_t>(columns_);
  while (!values.empty()) {
    const std::size_t rows = std::min(values.size() / width, MAX_ROWS);
    const auto size = static_cast<std::size_t>(std::bit_width(rows) - 1);  // the largest power of two within
    const std::size_t count = (std::size_t{1} << size) * width;
    auto statement = database.cached(text(size));
    if (!statement) return std::unexpected(std::move(statement.error()));
    Statement& insert = **statement;
    for (std::size_t i = 0; i < count; ++i) {
      if (auto bound = bind(insert, static_cast<int>(i + 1), values[i]); !bound) return bound;
    }
    for (;;) {
      auto row = insert.step();
      if (!row) {
        insert.reset();
        return std::unexpected(std::move(row.error()));
      }
      if (!*row) break;
      if (returned) returned(insert);
    }
    insert.reset();  // releases the statement's hold on the table before the caller goes on
    values = values.subspan(count);
  }
  return {};
}

}  // namespace corvel_dingtalk::sql
