#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvel_test {

// The path of a program built by this tree (build/bin/NAME).
std::filesystem::path built_program(const std::string& name);

// What a child process is started with. The environment is exactly `env`: nothing is
// inherited, so a test says everything the program may see.
struct Invocation {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> input;  // absent: standard input is /dev/null
};

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

// A started child whose standard output and error are collected until it exits.
class Child {
 public:
  explicit Child(const Invocation& invocation);
  ~Child();
  Child(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child& operator=(Child&&) = delete;

  pid_t pid() const { return pid_; }
  // Reads both streams to their end and reaps the child.
  Outcome wait();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

Outcome run(const Invocation& invocation);

}  // namespace corvel_test
