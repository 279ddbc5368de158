#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "corvel_test/postgres_server.hpp"
#include "corvel_test/temp_dir.hpp"

namespace corvel_test {

// How PgBouncer lends its server connections: for a client's whole session, or for one transaction
// at a time (what fleets run for many short clients; LISTEN and other session state do not last).
enum class PoolMode { session, transaction };

// A throw-away PgBouncer (Debian's `pgbouncer`) in front of a test's PostgreSQL server, on a free
// port of 127.0.0.1, for every database of that server. Clients log in as the server's superuser
// with its password over SCRAM; the auth file holds the server's SCRAM secret (never the password),
// with which PgBouncer logs in to the server in turn. Like the server it runs as `nobody` when the
// tests run as root (it refuses root), and ends when the thread that started it does.
class PgBouncer {
 public:
  // At most `pool_size` server connections per database: with one, every client takes turns on the
  // same server session, so that anything a client leaves on a session meets the next client.
  // The error is one line: pgbouncer not installed, the secret not readable, the pooler not up in 30 s.
  static std::expected<std::unique_ptr<PgBouncer>, std::string> start(PostgresServer& server, PoolMode mode,
                                                                      int pool_size = 20);
  // Stops it (SIGTERM: at once, clients cut off) and removes its directory.
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  int port() const { return port_; }
  // `server_uri` (one of create_database's) with the pooler's port in place of the server's.
  std::string uri(const std::string& server_uri) const;
  std::filesystem::path log() const { return dir_ / "pgbouncer.log"; }

 private:
  PgBouncer() = default;
  std::expected<void, std::string> start_on(int port);

  TempDir dir_;
  int server_port_ = 0;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace corvel_test
