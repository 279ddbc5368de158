#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
//
// A server can also be a test host of its own: in a network namespace, on that host's address, with
// another network's hosts let in, and a standby streaming from it.
struct PostgresOptions {
  // The address the server listens on, which its URIs name.
  std::string address = "127.0.0.1";
  // 0: a port of 127.0.0.1 free at the start. A server alone in a network namespace can take a fixed one.
  int port = 0;
  // What each server program runs under, e.g. {"/usr/sbin/ip", "netns", "exec", "NAME"} for a server
  // in that network namespace. It must exec the program in the end, so that the pid is the server's.
  std::vector<std::string> launcher;
  // A network ("198.18.0.0/24") whose hosts may log in with the password, replication included.
  std::string clients;
};

class PostgresServer {
 public:
  // Runs initdb and starts the server. The error is one line saying why it cannot (PostgreSQL not
  // installed, initdb failed, the server did not come up within 30 s, ...), never the password.
  static std::expected<std::unique_ptr<PostgresServer>, std::string> start(PostgresOptions options = {});
  // A hot standby of `primary`, copied from it with pg_basebackup and streaming from it, with the
  // same superuser and password. `options.clients` must let it in on the primary.
  static std::expected<std::unique_ptr<PostgresServer>, std::string> start_standby(const PostgresServer& primary,
                                                                                    PostgresOptions options);
  // Stops the server (a fast shutdown, killed after 30 s) and removes its directory.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A new empty database, so that every test has one of its own. Returns its libpq URI,
  // "postgresql://corvel:{password}@{address}:{port}/{name}". (The database is made over the
  // server's Unix socket, so that a server in another network namespace can be given one too.)
  std::expected<std::string, std::string> create_database(std::string_view name);

  // So that tests can check that no output ever shows it.
  std::string password() const { return password_; }
  int port() const { return port_; }
  const std::string& address() const { return options_.address; }
  // Key-value connection parameters for `database` over the server's Unix socket (trusted, for the
  // test's own checks), whatever network namespace the server is in.
  std::string local_conninfo(std::string_view database) const;
  // The server's own log, for a test that failed.
  std::filesystem::path log() const { return dir_ / "server.log"; }

  // Stopped and started again on the same port and data, for "the database goes away under a
  // running client". Stopping a stopped server, or restarting a running one, changes nothing.
  std::expected<void, std::string> stop();
  std::expected<void, std::string> restart();
  // A standby becomes a primary that takes writes (pg_ctl promote, waited for).
  std::expected<void, std::string> promote();

 private:
  PostgresServer(std::filesystem::path bin_dir, std::string password, PostgresOptions options);
  std::expected<void, std::string> initialise();
  std::expected<void, std::string> copy_from(const PostgresServer& primary);
  std::expected<void, std::string> start_on_a_port();
  // Runs one of the server programs to its end, as the server's user, under the launcher.
  std::expected<void, std::string> run_program(const std::string& name, std::vector<std::string> args) const;
  std::expected<void, std::string> start_on(int port);

  TempDir dir_;
  std::filesystem::path bin_dir_;
  std::string password_;
  PostgresOptions options_;
  int port_ = 0;
  pid_t postmaster_ = -1;
};

// The one server of a test program, started on first use (initdb costs a second or two) and stopped
// at exit. When it cannot start, this throws the reason, which GoogleTest reports as the failure of
// the test that asked; later callers get the same reason without a second attempt.
PostgresServer& shared_postgres_server();

}  // namespace corvel_test
