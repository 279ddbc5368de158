#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "corvel_test/postgres_server.hpp"
#include "journal/postgres_engine.hpp"
#include "journal/schema.hpp"
#include "sandbox_program.hpp"

// A database of the test program's throw-away PostgreSQL server for the running test, and the
// program pointed at it.
namespace corvel_dingtalk_test {

inline corvel_test::PostgresServer& postgres_server() { return corvel_test::shared_postgres_server(); }

// A new database named after the running test (and its parameter); its URI.
inline std::string create_test_database() {
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->name());
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::isalnum(c) ? std::tolower(c) : '_'; });
  auto uri = postgres_server().create_database(name.substr(0, 60));
  if (!uri) throw std::runtime_error(uri.error());
  return *uri;
}

// Runs of `program` keep their journal in the database at `uri`, whose password is one more
// secret that no output may show.
inline void use_postgres_journal(SandboxProgram& program, const std::string& uri) {
  program.env["CORVEL_DINGTALK_JOURNAL"] = uri;
  program.other_secrets["the PostgreSQL password"] = postgres_server().password();
}

// A connection of the test's own, as another host's would be, to a journal with its tables made.
inline corvel_dingtalk::sql::Database connect_to_journal(const std::string& uri) {
  auto database = corvel_dingtalk::sql::open_postgres(uri, 10);
  if (!database) throw std::runtime_error(database.error());
  if (auto schema = corvel_dingtalk::prepare_schema(*database, "the test's", corvel_dingtalk::JournalAccess::Write);
      !schema) {
    throw std::runtime_error(schema.error());
  }
  return std::move(*database);
}

}  // namespace corvel_dingtalk_test
