#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "journal/messages.hpp"
#include "listen_fixture.hpp"
#include "postgres_database.hpp"

// The journal in a real PostgreSQL server (a throw-away cluster the tests start), with the program
// pointed at a database of the running test's own.
namespace corvel_dingtalk {

inline constexpr const char* OWNER = "staff-0001";
// The session of the program's run between two statements (the test's own is not counted).
inline constexpr const char* IDLE_PROGRAM_BACKEND =
    "SELECT pid FROM pg_stat_activity WHERE application_name = 'corvel-dingtalk' AND pid <> pg_backend_pid() "
    "AND state = 'idle'";

class PostgresJournal : public testing::Test {
 protected:
  void SetUp() override {
    uri_ = corvel_dingtalk_test::create_test_database();
    corvel_dingtalk_test::use_postgres_journal(program_, uri_);
    ASSERT_EQ(program_.run({"allow", "add", OWNER, "--role", "owner"}).status, 0);
  }
  void TearDown() override { corvel_dingtalk_test::expect_no_secret_leaked(program_, tokens_); }

  static corvel_test::PostgresServer& server() { return corvel_dingtalk_test::postgres_server(); }
  sql::Database connect() const { return corvel_dingtalk_test::connect_to_journal(uri_); }

  // A message from the owner, as a listener on another host stores it.
  void store_from_another_host(const std::string& id, const std::string& body) const {
    auto other_host = connect();
    auto stored = store_message(other_host, comms_adapter::Inbound{.body = comms_adapter::Text{body},
                                                                   .from = {.id = OWNER, .display = "Ann"},
                                                                   .platform_id = id,
                                                                   .at = 1700000000});
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }

  std::int64_t rows() const {
    auto database = connect();
    return rows_in(database);
  }

  static std::int64_t rows_in(sql::Database& database) {
    auto count = database.prepare("SELECT count(*) FROM messages");
    if (!count || !count->step().value_or(false)) return -1;
    return count->column_int64(0);
  }

  // Asked on `database`, or on a new connection each time.
  bool wait_for_rows(std::int64_t count, sql::Database* database = nullptr) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if ((database != nullptr ? rows_in(*database) : rows()) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  corvel_test::Child start_listen() { return corvel_test::Child(program_.invocation({"listen"})); }

  corvel_test::Outcome stop(corvel_test::Child& child) {
    kill(child.pid(), SIGTERM);
    return program_.record(child.wait());
  }

  void push(int first, int count) {
    for (int n = first; n < first + count; ++n) {
      const std::string number = std::to_string(n);
      auto reply = program_.sandbox.post_control("stream/message",
                                                 nlohmann::json{{"msgId", "m" + number}, {"text", "message " + number}}.dump());
      ASSERT_EQ(reply.status, 200) << reply.body;
    }
  }

  static std::map<std::string, int> handed_out(int count, int first = 0) {
    std::map<std::string, int> lines;
    for (int n = first; n < first + count; ++n) lines["[owner] Sandbox User: message " + std::to_string(n)] = 1;
    return lines;
  }

  // The one value of the first column of `sql`, asked on a connection of the test's own.
  std::string ask(const std::string& sql) const {
    auto database = connect();
    auto statement = database.prepare(sql);
    if (!statement) return "error: " + statement.error();
    auto row = statement->step();
    if (!row) return "error: " + row.error();
    return *row ? statement->column_text(0).value_or("NULL") : "no row";
  }

  // Waits (20 s at most) until `sql` gives a row whose first column is not NULL; that value.
  std::string await_value(const std::string& sql) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const std::string value = ask(sql);
      if ((value != "no row" && value != "NULL" && !value.starts_with("error")) ||
          std::chrono::steady_clock::now() > deadline) {
        return value;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  corvel_dingtalk_test::SandboxProgram program_;
  std::string uri_;
  // Whether the test's runs called DingTalk, so that there are access tokens to look for.
  corvel_dingtalk_test::Tokens tokens_ = corvel_dingtalk_test::Tokens::issued;
};

}  // namespace corvel_dingtalk
