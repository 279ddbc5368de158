#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "corvel_test/process.hpp"

namespace corvel_dingtalk_test {

// A run of `invocation` with its standard streams on a pseudo-terminal, for what a program says
// only to a person at one. What it wrote, and its exit status (-1 when it had to be killed after
// a minute).
inline corvel_test::Outcome run_on_terminal(const corvel_test::Invocation& invocation) {
  std::vector<std::string> words{invocation.program.string()};
  words.insert(words.end(), invocation.args.begin(), invocation.args.end());
  std::vector<std::string> settings;
  for (const auto& [name, value] : invocation.env) settings.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& word : words) argv.push_back(word.data());
  for (auto& setting : settings) envp.push_back(setting.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  int terminal = -1;
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  corvel_test::Outcome outcome;
  if (child < 0) return outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{terminal, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      ::kill(child, SIGKILL);
      break;
    }
    const ssize_t got = ::read(terminal, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO once the child and its streams are gone
    outcome.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(child, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

}  // namespace corvel_dingtalk_test
