#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "corvel_test/temp_dir.hpp"

namespace corvel_test {

// A throw-away PostgreSQL cluster for tests that need a real server: a fresh data directory in a
// temporary directory, a postmaster on a free port of 127.0.0.1, and one superuser, `corvel`, who
// logs in over TCP with a random password (SCRAM). Durability is off: nothing here outlives the test.
//
// PostgreSQL refuses to run as root, and CI runs the tests as root: the server programs then run as
// `nobody`, who owns the temporary directory. The postmaster is told to shut down fast when the
// thread that started it dies, so a test program that crashes leaves no server behind; start and
// restart it from a test's own thread, not from a thread that ends before the test does.
class PostgresServer {
 public:
  // Runs initdb and starts the server. The error is one line saying why it cannot (PostgreSQL not
  // installed, initdb failed, the server did not come up within 30 s, ...), never the password.
  static std::expected<std::unique_ptr<PostgresServer>, std::string> start();
  // Stops the server (a fast shutdown, killed after 30 s) and removes its directory.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A new empty database, so that every test has one of its own. Returns its libpq URI,
  // "postgresql://corvel:{password}@127.0.0.1:{port}/{name}".
  std::expected<std::string, std::string> create_database(std::string_view name);

  // So that tests can check that no output ever shows it.
  std::string password() const { return password_; }
  int port() const { return port_; }

  // Stopped and started again on the same port and data, for "the database goes away under a
  // running client". Stopping a stopped server, or restarting a running one, changes nothing.
  std::expected<void, std::string> stop();
  std::expected<void, std::string> restart();

 private:
  PostgresServer(std::filesystem::path bin_dir, std::string password);
  std::expected<void, std::string> initialise();
  std::expected<void, std::string> start_on(int port);

  TempDir dir_;
  std::filesystem::path bin_dir_;
  std::string password_;
  int port_ = 0;
  pid_t postmaster_ = -1;
};

// The one server of a test program, started on first use (initdb costs a second or two) and stopped
// at exit. When it cannot start, this throws the reason, which GoogleTest reports as the failure of
// the test that asked; later callers get the same reason without a second attempt.
PostgresServer& shared_postgres_server();

}  // namespace corvel_test
