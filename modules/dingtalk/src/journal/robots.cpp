#include "journal/robots.hpp"

#include <algorithm>
#include <utility>

#include "robot.hpp"

namespace corvel_dingtalk {

std::expected<std::string, std::string> robot_of_message(sql::Database& database, std::string_view platform_id) {
  auto select = database.prepare("SELECT robot FROM messages WHERE platform_id = ?1");
  if (!select) return std::unexpected("reading: " + select.error());
  if (auto bound = select->bind(1, platform_id); !bound) return std::unexpected("reading: " + bound.error());
  auto found = select->step();
  if (!found) return std::unexpected("reading: " + found.error());
  if (!*found) return std::unexpected("reading: the message is gone from the journal");
  const std::string robot = select->column_text(0).value_or("");
  if (robot.empty()) return robot;
  if (!checked_robot_name(robot)) return std::unexpected("the journal names an unknown robot for the message");
  return robot;
}

std::expected<std::vector<std::string>, std::string> robots_with_rows(sql::Database& database) {
  auto select = database.prepare(
      "WITH RECURSIVE named(robot) AS (\n"
      "    SELECT min(robot) FROM messages WHERE robot IS NOT NULL\n"
      "    UNION ALL\n"
      "    SELECT (SELECT min(robot) FROM messages WHERE robot IS NOT NULL AND robot > named.robot) FROM named\n"
      "        WHERE named.robot IS NOT NULL)\n"
      "SELECT robot FROM named WHERE robot IS NOT NULL");
  if (!select) return std::unexpected("reading: " + select.error());
  std::vector<std::string> robots;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected("reading: " + row.error());
    if (!*row) break;
    std::string name = select->column_text(0).value_or("");
    if (checked_robot_name(name)) robots.push_back(std::move(name));
  }
  // Byte order, whatever the database's collation.
  std::ranges::sort(robots);
  return robots;
}

}  // namespace corvel_dingtalk
