#include "sandbox_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvel_platform/descriptors.hpp"

extern char** environ;

namespace dingtalk_sandbox::testing {
namespace {

using namespace std::chrono_literals;

std::runtime_error failure(const std::string& what) { return std::runtime_error("dingtalk-sandbox: " + what); }

// Waits for the child to exit, at most `limit`; gives its status or -1 when it still runs.
int reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

SandboxProcess::SandboxProcess(SandboxOptions options) : options_(std::move(options)) {
  std::filesystem::path program = options_.program.empty() ? std::filesystem::path(DINGTALK_SANDBOX_BINARY) : options_.program;
  std::vector<std::string> args{program.string(), "--port", "0", "--client-id", options_.client_id,
                                "--client-secret", options_.client_secret};
  if (!options_.tls_cert.empty()) {
    args.insert(args.end(), {"--tls-cert", options_.tls_cert.string(), "--tls-key", options_.tls_key.string()});
  }
  if (options_.quiet) args.push_back("--quiet");
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  if (corvel_platform::open_pipe(out) != 0) throw failure(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    pid_ = -1;
    throw failure("cannot start " + program.string() + ": " + std::strerror(spawned));
  }
  out_fd_ = out[0];

  // The first line of standard output is the base URL.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{out_fd_, POLLIN, 0};
    int ready = left.count() > 0 ? poll(&fd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    char buffer[256];
    ssize_t n = ready > 0 ? read(out_fd_, buffer, sizeof buffer) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int status = stop();
      throw failure(ready > 0 ? "exited with status " + std::to_string(status) + " before printing its URL"
                              : "printed no URL within 10 s");
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  base_url_ = line.substr(0, line.find('\n'));
  auto address = parse_base_url(base_url_);
  if (!address) {
    stop();
    throw failure(address.error());
  }
  control_ = *address;
}

SandboxProcess::~SandboxProcess() { stop(); }

int SandboxProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    status_ = reap(pid_, 5s);
    if (status_ < 0) {
      kill(pid_, SIGKILL);
      status_ = reap(pid_, 5s);
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
  return status_;
}

HttpReply SandboxProcess::request(const std::string& method, const std::string& target, const std::string& body,
                                  const std::vector<std::pair<std::string, std::string>>& headers) const {
  auto reply = dingtalk_sandbox::request(control_, method, target, body, headers);
  if (!reply) throw failure(reply.error());
  return std::move(*reply);
}

namespace {
std::string control_target(const std::string& operation) {
  return operation.starts_with("/") ? operation : "/_sandbox/" + operation;
}
}  // namespace

HttpReply SandboxProcess::get_control(const std::string& operation) const {
  return request("GET", control_target(operation));
}

HttpReply SandboxProcess::post_control(const std::string& operation, const std::string& json_body) const {
  return request("POST", control_target(operation), json_body, {{"Content-Type", "application/json"}});
}

bool SandboxProcess::wait_for(const std::string& operation, const std::function<bool(const std::string&)>& done,
                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done(get_control(operation).body)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool SandboxProcess::wait_for_connections(unsigned count, std::chrono::milliseconds timeout) const {
  return wait_for("stream/connections", [count](const std::string& body) {
    auto json = nlohmann::json::parse(body, nullptr, false);
    return json.is_object() && json.value("open", 0u) >= count;
  }, timeout);
}

bool SandboxProcess::wait_for_acks(unsigned count, std::chrono::milliseconds timeout) const {
  return wait_for("stream/acks", [count](const std::string& body) {
    auto json = nlohmann::json::parse(body, nullptr, false);
    return json.is_object() && json.contains("acks") && json["acks"].size() >= count;
  }, timeout);
}

}  // namespace dingtalk_sandbox::testing
