#include "ask_bench.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fleet.hpp"

namespace journal_hosts {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each line of `ask` comes well within this, or the run is taken for stuck.
constexpr auto LINE_LIMIT = 30s;
constexpr const char* ANSWERER = "staff-0001";  // an owner in every host's allowlist (Fleet)

// A child whose standard output is read line by line as it comes, each read bounded; killed on
// destruction if still running.
class LineChild {
 public:
  explicit LineChild(const corvel_test::Invocation& invocation) {
    int out[2];
    // pipe() then FD_CLOEXEC: this harness starts its children from one thread, so no other spawn
    // can inherit the ends in between.
    if (pipe(out) != 0 || fcntl(out[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(out[1], F_SETFD, FD_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    std::vector<std::string> text{invocation.program.string()};
    text.insert(text.end(), invocation.args.begin(), invocation.args.end());
    std::vector<std::string> env_text;
    for (const auto& [key, value] : invocation.env) env_text.push_back(key + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& arg : text) argv.push_back(arg.data());
    for (auto& entry : env_text) envp.push_back(entry.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    if (failed != 0) throw std::runtime_error("cannot start " + text.front());
  }
  ~LineChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // The next line without its newline; none at the end of the output or after LINE_LIMIT.
  std::optional<std::string> line() {
    const auto deadline = Clock::now() + LINE_LIMIT;
    for (;;) {
      if (const auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd readable{out_, POLLIN, 0};
      if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = read(out_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string buffered_;
};

double at(const std::vector<double>& sorted, double quantile) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(quantile * static_cast<double>(sorted.size())))];
}

}  // namespace

bool run_ask_bench(const TestNetwork& network, int questions) {
  Fleet fleet(network, "ask-bench", false);
  // The listener decides taps by the question settings, `ask` sends its card by them.
  fleet.set_environment("CORVEL_DINGTALK_ASK_TEMPLATE", "sandbox.question.schema");
  fleet.start_listener("l1");
  fleet.wait_for_connections(1);
  std::vector<double> latencies_ms;
  for (int n = 0; n < questions; ++n) {
    LineChild ask(fleet.command_on("runs", {"ask", ANSWERER, "Question " + std::to_string(n) + "?", "--choice", "Yes",
                                            "--choice", "No", "--wait", "30"}));
    const auto accepted = ask.line();
    if (!accepted || !accepted->starts_with("accepted ")) {
      std::cout << "ask-bench: question " << n << ": ask printed " << accepted.value_or("nothing") << " (exit "
                << ask.wait() << ")\n";
      return false;
    }
    const std::string card = accepted->substr(std::string_view("accepted ").size());
    const auto tapped = Clock::now();
    const auto tap = fleet.sandbox().post_control(
        "stream/card-tap", R"({"outTrackId":")" + card + R"(","userId":")" + ANSWERER + R"(","button":"Yes"})");
    const auto answer = ask.line();
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - tapped).count());
    const int status = ask.wait();
    if (tap.status != 200 || answer != "Yes" || status != 0) {
      std::cout << "ask-bench: question " << n << ": the tap was answered " << tap.status << ", ask printed "
                << answer.value_or("nothing") << " and exited " << status << "\n";
      return false;
    }
  }
  fleet.stop_listener("l1");
  std::sort(latencies_ms.begin(), latencies_ms.end());
  std::printf("ask tap -> answer (PostgreSQL on db1, listen on l1, ask on runs, the sandbox on dingtalk; %d questions): "
              "p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              questions, at(latencies_ms, 0.50), at(latencies_ms, 0.99), latencies_ms.back());
  return true;
}

}  // namespace journal_hosts
