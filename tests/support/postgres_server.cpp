#include "corvel_test/postgres_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "corvel_platform/descriptors.hpp"
#include "corvel_test/process.hpp"

namespace corvel_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bounds of every wait on the server, each checked every POLL_INTERVAL.
constexpr auto SERVER_START_LIMIT = std::chrono::seconds(30);
constexpr auto SERVER_STOP_LIMIT = std::chrono::seconds(30);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);
// A free port can be taken by someone else between finding it and the server binding it.
constexpr int START_ATTEMPTS = 5;
constexpr char SUPERUSER[] = "corvel";
constexpr std::string_view CHILD_PATH = "/usr/bin:/bin";

std::string collapse_lines(std::string_view text) {
  std::string line;
  std::istringstream lines{std::string(text)};
  for (std::string part; std::getline(lines, part);) {
    while (!part.empty() && (part.back() == '\r' || part.back() == ' ')) part.pop_back();
    if (part.empty()) continue;
    if (!line.empty()) line += ' ';
    line += part;
  }
  return line;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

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

// The programs that touch the data directory run through setpriv: as `nobody` when the tests run as
// root, whom PostgreSQL refuses; as the current user otherwise.
struct ServerUser {
  fs::path setpriv;
  std::optional<std::pair<uid_t, gid_t>> switch_to;

  std::vector<std::string> command(std::vector<std::string> options) const {
    std::vector<std::string> args;
    if (switch_to) {
      args.push_back("--reuid=" + std::to_string(switch_to->first));
      args.push_back("--regid=" + std::to_string(switch_to->second));
      args.push_back("--clear-groups");
    }
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
};

std::expected<ServerUser, std::string> server_user() {
  auto setpriv = find_on_path("setpriv");
  if (!setpriv) return std::unexpected("setpriv (util-linux) is not on PATH");
  ServerUser user{.setpriv = *setpriv, .switch_to = std::nullopt};
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return std::unexpected("running as root, and there is no user nobody to run PostgreSQL as");
    user.switch_to = std::pair{nobody->pw_uid, nobody->pw_gid};
  }
  return user;
}

std::string random_password() {
  std::array<unsigned char, 16> bytes{};
  if (getentropy(bytes.data(), bytes.size()) != 0) {
    throw std::system_error(errno, std::generic_category(), "getentropy");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string password;
  for (unsigned char byte : bytes) {
    password += hex[byte >> 4];
    password += hex[byte & 0xf];
  }
  return password;
}

// Bound and released at once: the server binds it a moment later.
std::expected<int, std::string> free_port() {
  const int fd = corvel_platform::open_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  const int error = errno;
  close(fd);
  if (!bound) return std::unexpected(std::string("finding a free port: ") + std::strerror(error));
  return ntohs(address.sin_port);
}

// The server's own reason for failing: its last fatal line, else its last line.
std::string last_words(const fs::path& log) {
  std::istringstream lines(read_file(log));
  std::string last, fatal;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    last = line;
    if (line.find("FATAL:") != std::string::npos || line.find("PANIC:") != std::string::npos) fatal = line;
  }
  const std::string& words = fatal.empty() ? last : fatal;
  return words.empty() ? "no output" : words;
}

// The postmaster writes "ready" into its lock file once it accepts connections.
bool accepts_connections(const fs::path& data, pid_t postmaster) {
  std::istringstream lines(read_file(data / "postmaster.pid"));
  std::vector<std::string> fields;
  for (std::string line; std::getline(lines, line);) fields.push_back(line);
  return fields.size() >= 8 && fields[0] == std::to_string(postmaster) && fields[7].starts_with("ready");
}

// Reaps `pid` if it exits before the deadline.
bool reaped_by(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Runs `program` with its output going to `log`, and returns at once.
std::expected<pid_t, std::string> spawn(const fs::path& program, const std::vector<std::string>& args,
                                        const fs::path& log) {
  std::vector<std::string> text{program.string()};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string path_entry = "PATH=" + std::string(CHILD_PATH);
  char* envp[] = {path_entry.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected("starting " + program.string() + ": " + std::strerror(error));
  return pid;
}

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

std::string percent_encoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 0xf];
    }
  }
  return encoded;
}

}  // namespace

PostgresServer::PostgresServer(fs::path bin_dir, std::string password)
    : bin_dir_(std::move(bin_dir)), password_(std::move(password)) {}

std::expected<std::unique_ptr<PostgresServer>, std::string> PostgresServer::start() {
  auto bin_dir = find_server_programs();
  if (!bin_dir) return std::unexpected("starting PostgreSQL: " + bin_dir.error());
  std::unique_ptr<PostgresServer> server(new PostgresServer(*bin_dir, random_password()));
  if (auto initialised = server->initialise(); !initialised) {
    return std::unexpected("starting PostgreSQL: " + initialised.error());
  }
  std::string failure;
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    auto port = free_port();
    if (!port) return std::unexpected("starting PostgreSQL: " + port.error());
    auto started = server->start_on(*port);
    if (started) return server;
    failure = started.error();
  }
  return std::unexpected("starting PostgreSQL: " + failure);
}

std::expected<void, std::string> PostgresServer::initialise() {
  auto user = server_user();
  if (!user) return std::unexpected(user.error());
  const fs::path password_file = dir_ / "password";
  write_file(password_file, password_);
  fs::permissions(password_file, fs::perms::owner_read | fs::perms::owner_write);
  if (user->switch_to) {
    const auto [uid, gid] = *user->switch_to;
    if (chown(dir_.path().c_str(), uid, gid) != 0 || chown(password_file.c_str(), uid, gid) != 0) {
      return std::unexpected("giving " + dir_.path().string() + " to nobody: " + std::strerror(errno));
    }
  }
  Outcome initdb = run({
      .program = user->setpriv,
      .args = user->command({"--", (bin_dir_ / "initdb").string(), "--pgdata=" + (dir_ / "data").string(),
                             "--username=" + std::string(SUPERUSER), "--pwfile=" + password_file.string(),
                             "--auth-host=scram-sha-256", "--auth-local=trust", "--encoding=UTF8", "--locale=C",
                             "--no-sync", "--no-instructions"}),
      .env = {{"PATH", std::string(CHILD_PATH)}},
      .input = std::nullopt,
  });
  fs::remove(password_file);
  if (initdb.status != 0) return std::unexpected("initdb failed: " + collapse_lines(initdb.err));
  return {};
}

std::expected<void, std::string> PostgresServer::start_on(int port) {
  auto user = server_user();
  if (!user) return std::unexpected(user.error());
  const fs::path data = dir_ / "data";
  const fs::path log = dir_ / "server.log";
  // Settings on the command line rather than in postgresql.conf: nothing to quote. Durability is
  // off because the cluster is thrown away; the postmaster shuts down fast if this process dies.
  auto pid = spawn(user->setpriv,
                   user->command({"--pdeathsig=INT", "--", (bin_dir_ / "postgres").string(), "-D", data.string(),
                                  "-p", std::to_string(port), "-c", "listen_addresses=127.0.0.1", "-c",
                                  "unix_socket_directories=" + data.string(), "-c", "max_connections=100", "-c",
                                  "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"}),
                   log);
  if (!pid) return std::unexpected(pid.error());

  const auto deadline = Clock::now() + SERVER_START_LIMIT;
  while (!accepts_connections(data, *pid)) {
    int status = 0;
    if (waitpid(*pid, &status, WNOHANG) == *pid) {
      return std::unexpected("the server on port " + std::to_string(port) + " exited: " + last_words(log));
    }
    if (Clock::now() >= deadline) {
      kill_and_reap(*pid);
      return std::unexpected("the server did not accept connections within " +
                             std::to_string(SERVER_START_LIMIT.count()) + " s: " + last_words(log));
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  postmaster_ = *pid;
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

PostgresServer::~PostgresServer() { (void)stop(); }

std::expected<std::string, std::string> PostgresServer::create_database(std::string_view name) {
  const std::string port = std::to_string(port_);
  const char* keywords[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
  const char* values[] = {"127.0.0.1", port.c_str(), SUPERUSER, password_.c_str(), "postgres", "10", nullptr};
  Connection connection(PQconnectdbParams(keywords, values, 0), &PQfinish);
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
  return "postgresql://" + std::string(SUPERUSER) + ":" + password_ + "@127.0.0.1:" + port + "/" +
         percent_encoded(name);
}

PostgresServer& shared_postgres_server() {
  static const auto server = PostgresServer::start();
  if (!server) throw std::runtime_error(server.error());
  return **server;
}

}  // namespace corvel_test
