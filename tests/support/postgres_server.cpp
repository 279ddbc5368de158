#include "corvel_test/postgres_server.hpp"

#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "corvel_platform/descriptors.hpp"
#include "corvel_test/process.hpp"
#include "server_process.hpp"

namespace corvel_test {
namespace {

namespace fs = std::filesystem;
using namespace server_process;

// Bounds of every wait on the server, each checked every POLL_INTERVAL.
constexpr auto SERVER_START_LIMIT = std::chrono::seconds(30);
constexpr auto SERVER_STOP_LIMIT = std::chrono::seconds(30);

// Debian keeps the server programs in a versioned directory off PATH that pg_config names; other
// systems put them on PATH.
std::expected<fs::path, std::string> find_server_programs() {
  auto has_server = [](const fs::path& dir) {
    return access((dir / "initdb").c_str(), X_OK) == 0 && access((dir / "postgres").c_str(), X_OK) == 0;
  };
  if (auto pg_config = find_on_path("pg_config")) {
    Outcome bindir = run({.program = *pg_config, .args = {"--bindir"}, .env = {{"PATH", std::string(CHILD_PATH)}},
                          .input = std::nullopt});
    const fs::path dir = collapse_lines(bindir.out);
    if (bindir.status == 0 && has_server(dir)) return dir;
  }
  if (auto initdb = find_on_path("initdb"); initdb && has_server(initdb->parent_path())) {
    return initdb->parent_path();
  }
  return std::unexpected("PostgreSQL's initdb and postgres are neither in pg_config --bindir nor on PATH");
}

// The postmaster writes "ready" (a primary) or "standby" into its lock file once it accepts
// connections.
bool accepts_connections(const fs::path& data, pid_t postmaster) {
  std::istringstream lines(read_file(data / "postmaster.pid"));
  std::vector<std::string> fields;
  for (std::string line; std::getline(lines, line);) fields.push_back(line);
  return fields.size() >= 8 && fields[0] == std::to_string(postmaster) &&
         (fields[7].starts_with("ready") || fields[7].starts_with("standby"));
}

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// The launcher, then setpriv and its arguments: the command that runs a server program.
std::vector<std::string> launched(const PostgresOptions& options, const ServerUser& user,
                                  std::vector<std::string> setpriv_args) {
  std::vector<std::string> command = options.launcher;
  command.push_back(user.setpriv.string());
  for (auto& arg : user.command(std::move(setpriv_args))) command.push_back(std::move(arg));
  return command;
}

}  // namespace

PostgresServer::PostgresServer(fs::path bin_dir, std::string password, PostgresOptions options)
    : bin_dir_(std::move(bin_dir)), password_(std::move(password)), options_(std::move(options)) {}

std::expected<std::unique_ptr<PostgresServer>, std::string> PostgresServer::start(PostgresOptions options) {
  auto bin_dir = find_server_programs();
  if (!bin_dir) return std::unexpected("starting PostgreSQL: " + bin_dir.error());
  std::unique_ptr<PostgresServer> server(new PostgresServer(*bin_dir, random_password(), std::move(options)));
  if (auto initialised = server->initialise(); !initialised) {
    return std::unexpected("starting PostgreSQL: " + initialised.error());
  }
  if (auto started = server->start_on_a_port(); !started) {
    return std::unexpected("starting PostgreSQL: " + started.error());
  }
  return server;
}

std::expected<std::unique_ptr<PostgresServer>, std::string> PostgresServer::start_standby(
    const PostgresServer& primary, PostgresOptions options) {
  std::unique_ptr<PostgresServer> server(new PostgresServer(primary.bin_dir_, primary.password_, std::move(options)));
  if (auto copied = server->copy_from(primary); !copied) {
    return std::unexpected("starting a PostgreSQL standby: " + copied.error());
  }
  if (auto started = server->start_on_a_port(); !started) {
    return std::unexpected("starting a PostgreSQL standby: " + started.error());
  }
  return server;
}

std::expected<void, std::string> PostgresServer::run_program(const std::string& name,
                                                             std::vector<std::string> args) const {
  auto user = server_user();
  if (!user) return std::unexpected(user.error());
  args.insert(args.begin(), {"--", (bin_dir_ / name).string()});
  auto command = launched(options_, *user, std::move(args));
  const fs::path program = command.front();
  command.erase(command.begin());
  Outcome outcome = run({.program = program, .args = command, .env = {{"PATH", std::string(CHILD_PATH)}},
                         .input = std::nullopt});
  if (outcome.status != 0) return std::unexpected(name + " failed: " + collapse_lines(outcome.err + outcome.out));
  return {};
}

std::expected<void, std::string> PostgresServer::initialise() {
  auto user = server_user();
  if (!user) return std::unexpected(user.error());
  const fs::path password_file = dir_ / "password";
  write_file(password_file, password_);
  fs::permissions(password_file, fs::perms::owner_read | fs::perms::owner_write);
  if (auto given = user->give(dir_.path()); !given) return given;
  if (auto given = user->give(password_file); !given) return given;
  auto initdb = run_program("initdb", {"--pgdata=" + (dir_ / "data").string(), "--username=" + std::string(SUPERUSER),
                                       "--pwfile=" + password_file.string(), "--auth-host=scram-sha-256",
                                       "--auth-local=trust", "--encoding=UTF8", "--locale=C", "--no-sync",
                                       "--no-instructions"});
  fs::remove(password_file);
  if (!initdb) return initdb;
  if (!options_.clients.empty()) {
    const fs::path hba = dir_ / "data" / "pg_hba.conf";
    write_file(hba, read_file(hba) + "host all all " + options_.clients + " scram-sha-256\nhost replication all " +
                        options_.clients + " scram-sha-256\n");
  }
  return {};
}

// pg_basebackup logs in with a password file, which -R names in the standby's primary_conninfo, so
// that the password is on no command line.
std::expected<void, std::string> PostgresServer::copy_from(const PostgresServer& primary) {
  auto user = server_user();
  if (!user) return std::unexpected(user.error());
  if (auto given = user->give(dir_.path()); !given) return given;
  const fs::path passfile = dir_ / "pgpass";
  write_file(passfile, "*:*:*:" + std::string(SUPERUSER) + ":" + password_ + "\n");
  fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write);
  if (auto given = user->give(passfile); !given) return given;
  const std::string conninfo = "host=" + primary.address() + " port=" + std::to_string(primary.port()) +
                               " user=" + SUPERUSER + " passfile=" + passfile.string() + " connect_timeout=10";
  auto copied = run_program("pg_basebackup", {"--pgdata=" + (dir_ / "data").string(), "--dbname=" + conninfo,
                                               "--write-recovery-conf", "--wal-method=stream", "--checkpoint=fast",
                                               "--no-sync"});
  if (!copied) return copied;
  // The primary's socket lives in its data directory, and the copy takes its lock file along, with
  // the primary's pid: the standby would take it for a server already running there.
  for (const auto& entry : fs::directory_iterator(dir_ / "data")) {
    if (entry.path().filename().string().starts_with(".s.PGSQL.")) fs::remove(entry.path());
  }
  return {};
}

std::expected<void, std::string> PostgresServer::start_on_a_port() {
  if (options_.port != 0) return start_on(options_.port);
  std::string failure;
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    auto port = free_port();
    if (!port) return std::unexpected(port.error());
    auto started = start_on(*port);
    if (started) return {};
    failure = started.error();
  }
  return std::unexpected(failure);
}

std::expected<void, std::string> PostgresServer::start_on(int port) {
  auto user = server_user();
  if (!user) return std::unexpected(user.error());
  const fs::path data = dir_ / "data";
  // Settings on the command line rather than in postgresql.conf: nothing to quote. Durability is
  // off because the cluster is thrown away; the postmaster shuts down fast if this process dies.
  auto command = launched(options_, *user,
                          {"--pdeathsig=INT", "--", (bin_dir_ / "postgres").string(), "-D", data.string(), "-p",
                           std::to_string(port), "-c", "listen_addresses=" + options_.address, "-c",
                           "unix_socket_directories=" + data.string(), "-c", "max_connections=100", "-c",
                           "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"});
  const fs::path program = command.front();
  command.erase(command.begin());
  auto pid = spawn(program, command, log());
  if (!pid) return std::unexpected(pid.error());

  const pid_t postmaster = *pid;
  if (auto ready = await_ready(postmaster, [&] { return accepts_connections(data, postmaster); }, SERVER_START_LIMIT,
                               log(), "the server on port " + std::to_string(port));
      !ready) {
    return ready;
  }
  postmaster_ = postmaster;
  port_ = port;
  return {};
}

std::expected<void, std::string> PostgresServer::stop() {
  if (postmaster_ < 0) return {};
  const pid_t postmaster = std::exchange(postmaster_, -1);
  kill(postmaster, SIGINT);  // a fast shutdown: open sessions are ended, not waited for
  if (reaped_by(postmaster, Clock::now() + SERVER_STOP_LIMIT)) return {};
  kill_and_reap(postmaster);
  return std::unexpected("stopping PostgreSQL: no fast shutdown within " + std::to_string(SERVER_STOP_LIMIT.count()) +
                         " s, killed");
}

std::expected<void, std::string> PostgresServer::restart() {
  if (postmaster_ >= 0) return {};
  if (auto started = start_on(port_); !started) return std::unexpected("restarting PostgreSQL: " + started.error());
  return {};
}

std::expected<void, std::string> PostgresServer::promote() {
  if (auto promoted = run_program("pg_ctl", {"promote", "--pgdata=" + (dir_ / "data").string(), "--wait",
                                             "--timeout=" + std::to_string(SERVER_START_LIMIT.count())});
      !promoted) {
    return std::unexpected("promoting the standby: " + promoted.error());
  }
  return {};
}

PostgresServer::~PostgresServer() { (void)stop(); }

std::string PostgresServer::local_conninfo(std::string_view database) const {
  return "host=" + (dir_ / "data").string() + " port=" + std::to_string(port_) + " user=" + SUPERUSER +
         " dbname=" + std::string(database) + " connect_timeout=10";
}

std::expected<std::string, std::string> PostgresServer::create_database(std::string_view name) {
  Connection connection(PQconnectdb(local_conninfo("postgres").c_str()), &PQfinish);
  const std::string subject = "creating database " + std::string(name) + ": ";
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    return std::unexpected(subject + collapse_lines(PQerrorMessage(connection.get())));
  }
  std::unique_ptr<char, decltype(&PQfreemem)> identifier(
      PQescapeIdentifier(connection.get(), name.data(), name.size()), &PQfreemem);
  if (!identifier) return std::unexpected(subject + collapse_lines(PQerrorMessage(connection.get())));
  std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexec(connection.get(), ("CREATE DATABASE " + std::string(identifier.get())).c_str()), &PQclear);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return std::unexpected(subject + collapse_lines(PQresultErrorMessage(result.get())));
  }
  return "postgresql://" + std::string(SUPERUSER) + ":" + password_ + "@" + options_.address + ":" +
         std::to_string(port_) + "/" + percent_encoded(name);
}

PostgresServer& shared_postgres_server() {
  static const auto server = PostgresServer::start();
  if (!server) throw std::runtime_error(server.error());
  return **server;
}

}  // namespace corvel_test
