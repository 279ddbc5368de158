#include "server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

#include "corvel_test/temp_dir.hpp"
#include "corvel_platform/descriptors.hpp"

namespace corvel_test::server_process {

namespace fs = std::filesystem;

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

std::vector<std::string> ServerUser::command(std::vector<std::string> options) const {
  std::vector<std::string> args;
  if (switch_to) {
    args.push_back("--reuid=" + std::to_string(switch_to->first));
    args.push_back("--regid=" + std::to_string(switch_to->second));
    args.push_back("--clear-groups");
  }
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

std::expected<void, std::string> ServerUser::give(const fs::path& path) const {
  if (!switch_to) return {};
  if (chown(path.c_str(), switch_to->first, switch_to->second) != 0) {
    return std::unexpected("giving " + path.string() + " to nobody: " + std::strerror(errno));
  }
  return {};
}

std::expected<ServerUser, std::string> server_user() {
  auto setpriv = find_on_path("setpriv");
  if (!setpriv) return std::unexpected("setpriv (util-linux) is not on PATH");
  ServerUser user{.setpriv = *setpriv, .switch_to = std::nullopt};
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return std::unexpected("running as root, and there is no user nobody to run the server as");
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

std::string last_words(const fs::path& log) {
  std::istringstream lines(read_file(log));
  std::string last, fatal;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    last = line;
    if (line.find("FATAL") != std::string::npos || line.find("PANIC:") != std::string::npos) fatal = line;
  }
  const std::string& words = fatal.empty() ? last : fatal;
  return words.empty() ? "no output" : words;
}

std::expected<void, std::string> await_ready(pid_t pid, const std::function<bool()>& ready, std::chrono::seconds limit,
                                             const fs::path& log, const std::string& what) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return std::unexpected(what + " exited: " + last_words(log));
    if (Clock::now() >= deadline) {
      kill_and_reap(pid);
      return std::unexpected(what + " did not accept connections within " + std::to_string(limit.count()) +
                             " s: " + last_words(log));
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  return {};
}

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

}  // namespace corvel_test::server_process
