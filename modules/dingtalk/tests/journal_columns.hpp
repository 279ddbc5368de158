#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/database.hpp"

namespace corvel_dingtalk_test {

// The first column of every row `sql` selects, as text ("NULL" for a null).
inline std::vector<std::string> column_of(corvel_dingtalk::sql::Database& journal, const std::string& sql) {
  auto select = journal.prepare(sql);
  EXPECT_TRUE(select.has_value()) << select.error();
  std::vector<std::string> values;
  while (select.has_value() && select->step().value_or(false)) values.push_back(select->column_text(0).value_or("NULL"));
  return values;
}

}  // namespace corvel_dingtalk_test
