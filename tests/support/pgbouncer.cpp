#include "corvel_test/pgbouncer.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "server_process.hpp"
#include "corvel_platform/descriptors.hpp"

namespace corvel_test {
namespace {

namespace fs = std::filesystem;
using namespace server_process;

constexpr auto POOLER_START_LIMIT = std::chrono::seconds(30);
constexpr auto POOLER_STOP_LIMIT = std::chrono::seconds(10);

// The superuser's SCRAM secret as the server keeps it ("SCRAM-SHA-256$4096:…"), read over the
// server's Unix socket.
std::expected<std::string, std::string> scram_secret(const PostgresServer& server) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(server.local_conninfo("postgres").c_str()),
                                                          &PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    return std::unexpected("reading the SCRAM secret: " + collapse_lines(PQerrorMessage(connection.get())));
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexec(connection.get(), "SELECT rolpassword FROM pg_authid WHERE rolname = current_user"), &PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
    return std::unexpected("reading the SCRAM secret: " + collapse_lines(PQresultErrorMessage(result.get())));
  }
  return std::string(PQgetvalue(result.get(), 0, 0));
}

bool accepts_on(int port) {
  const int fd = corvel_platform::open_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

std::expected<std::unique_ptr<PgBouncer>, std::string> PgBouncer::start(PostgresServer& server, PoolMode mode, int pool_size) {
  const auto fail = [](const std::string& why) { return std::unexpected("starting PgBouncer: " + why); };
  if (access("/usr/sbin/pgbouncer", X_OK) != 0 && !find_on_path("pgbouncer")) {
    return fail("pgbouncer is neither in /usr/sbin nor on PATH (scripts/install-deps installs it)");
  }
  auto user = server_user();
  if (!user) return fail(user.error());
  auto secret = scram_secret(server);
  if (!secret) return fail(secret.error());

  std::unique_ptr<PgBouncer> pooler(new PgBouncer());
  pooler->server_port_ = server.port();
  const fs::path auth_file = pooler->dir_ / "userlist.txt";
  write_file(auth_file, "\"" + std::string(SUPERUSER) + "\" \"" + *secret + "\"\n");
  fs::permissions(auth_file, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& path : {pooler->dir_.path(), auth_file}) {
    if (auto given = user->give(path); !given) return fail(given.error());
  }

  std::string failure;
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    auto port = free_port();
    if (!port) return fail(port.error());
    // No Unix socket: clients come over TCP, as from other hosts. DISCARD ALL between clients is
    // PgBouncer's default in session pooling only, where it is the one reset that matters.
    write_file(pooler->dir_ / "pgbouncer.ini",
               "[databases]\n* = host=127.0.0.1 port=" + std::to_string(server.port()) +
                   "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " + std::to_string(*port) +
                   "\nunix_socket_dir =\nauth_type = scram-sha-256\nauth_file = " + auth_file.string() +
                   "\npool_mode = " + (mode == PoolMode::session ? "session" : "transaction") +
                   "\nmax_client_conn = 500\ndefault_pool_size = " + std::to_string(pool_size) + "\n");
    auto started = pooler->start_on(*port);
    if (started) return pooler;
    failure = started.error();
  }
  return fail(failure);
}

std::expected<void, std::string> PgBouncer::start_on(int port) {
  auto user = server_user();
  if (!user) return std::unexpected(user.error());
  const fs::path program = access("/usr/sbin/pgbouncer", X_OK) == 0 ? fs::path("/usr/sbin/pgbouncer")
                                                                     : *find_on_path("pgbouncer");
  auto pid = spawn(user->setpriv,
                   user->command({"--pdeathsig=TERM", "--", program.string(), (dir_ / "pgbouncer.ini").string()}),
                   log());
  if (!pid) return std::unexpected(pid.error());
  if (auto ready = await_ready(*pid, [port] { return accepts_on(port); }, POOLER_START_LIMIT, log(),
                               "pgbouncer on port " + std::to_string(port));
      !ready) {
    return ready;
  }
  pid_ = *pid;
  port_ = port;
  return {};
}

PgBouncer::~PgBouncer() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  if (!reaped_by(pid_, Clock::now() + POOLER_STOP_LIMIT)) kill_and_reap(pid_);
}

std::string PgBouncer::uri(const std::string& server_uri) const {
  const std::string server_port = ":" + std::to_string(server_port_) + "/";
  std::string through = server_uri;
  if (const auto at = through.find(server_port); at != std::string::npos) {
    through.replace(at, server_port.size(), ":" + std::to_string(port_) + "/");
  }
  return through;
}

}  // namespace corvel_test
