#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "journal/database.hpp"

// Which of the fleet's robots each journal row belongs to (its `robot` column; NULL, as on every
// row older than the column, is the unnamed robot). A name read back is checked like one from
// the environment before it makes a variable name, a key or a file name: the journal is a file or
// a database that others can write to.
namespace corvel_dingtalk {

// The robot that received or sent the message `platform_id` ("" for the unnamed one), or an error
// when the journal has no such message or names something that is no robot's name.
std::expected<std::string, std::string> robot_of_message(sql::Database& database, std::string_view platform_id);

// Every named robot with a row in the journal, by name; names that are no robot's are left out.
// Read by skipping from name to name in the index of the named robots' rows, whatever the
// journal's size.
std::expected<std::vector<std::string>, std::string> robots_with_rows(sql::Database& database);

}  // namespace corvel_dingtalk
