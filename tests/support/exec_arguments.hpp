#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "corvel_test/process.hpp"

namespace corvel_test {

[[noreturn]] inline void system_failure(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// An invocation's program, arguments and environment as execve takes them, made before fork so
// that the child allocates nothing.
class ExecArguments {
 public:
  explicit ExecArguments(const Invocation& invocation) : argv_text_{invocation.program.string()} {
    argv_text_.insert(argv_text_.end(), invocation.args.begin(), invocation.args.end());
    for (auto& arg : argv_text_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    for (const auto& [key, value] : invocation.env) env_text_.push_back(key + "=" + value);
    for (auto& entry : env_text_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
  }
  ExecArguments(const ExecArguments&) = delete;
  ExecArguments& operator=(const ExecArguments&) = delete;

  // Returns only if execve fails.
  void exec() { execve(argv_[0], argv_.data(), envp_.data()); }

 private:
  std::vector<std::string> argv_text_;
  std::vector<std::string> env_text_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace corvel_test
