#include "corvel_test/postgres_server.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

namespace corvel_test {
namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Connection connect(const std::string& uri) { return Connection(PQconnectdb(uri.c_str()), &PQfinish); }

// The first column of the first row of `sql`, or the error.
std::string answer(PGconn* connection, const char* sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection, sql), &PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return PQresultErrorMessage(result.get());
  return PQgetvalue(result.get(), 0, 0);
}

TEST(PostgresServer, GivesEachTestItsOwnDatabaseAndComesBackAfterARestart) {
  PostgresServer& server = shared_postgres_server();
  auto first = server.create_database("journal_a");
  auto second = server.create_database("journal b");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, "postgresql://corvel:" + server.password() + "@127.0.0.1:" + std::to_string(server.port()) +
                        "/journal_a");
  EXPECT_EQ(server.create_database("journal_a").error(),
            "creating database journal_a: ERROR:  database \"journal_a\" already exists");

  Connection connection = connect(*second);
  ASSERT_EQ(PQstatus(connection.get()), CONNECTION_OK) << PQerrorMessage(connection.get());
  EXPECT_EQ(answer(connection.get(), "SELECT current_database()"), "journal b");

  ASSERT_TRUE(server.stop());
  EXPECT_NE(answer(connection.get(), "SELECT 1"), "1");
  EXPECT_EQ(PQstatus(connection.get()), CONNECTION_BAD);
  ASSERT_TRUE(server.restart());
  connection = connect(*first);
  ASSERT_EQ(PQstatus(connection.get()), CONNECTION_OK) << PQerrorMessage(connection.get());
  EXPECT_EQ(answer(connection.get(), "SELECT 1"), "1");
}

TEST(PostgresServer, RefusesAWrongPasswordWithoutShowingTheRightOne) {
  PostgresServer& server = shared_postgres_server();
  auto uri = server.create_database("journal_c");
  ASSERT_TRUE(uri) << uri.error();
  std::string wrong = *uri;
  wrong.replace(wrong.find(server.password()), server.password().size(), "not-the-password");

  Connection connection = connect(wrong);
  const std::string error = PQerrorMessage(connection.get());
  EXPECT_EQ(PQstatus(connection.get()), CONNECTION_BAD);
  EXPECT_NE(error.find("password authentication failed for user \"corvel\""), std::string::npos) << error;
  EXPECT_EQ(error.find(server.password()), std::string::npos);
}

}  // namespace
}  // namespace corvel_test
