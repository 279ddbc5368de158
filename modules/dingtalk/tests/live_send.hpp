/*
 * Starts the program through a shell that reads a named pipe and keeps the pipe's write end here,
 * so text goes in piece by piece until closing that end ends the input.
 */
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox_program.hpp"

namespace corvel_dingtalk_test {

// `send --stream TO - [more…]` with its standard input a pipe the test writes to as it likes.
class LiveSend {
 public:
  LiveSend(SandboxProgram& program, const std::string& to, std::vector<std::string> more = {}) : program_(program) {
    const auto fifo = program.root / ("answer-" + std::to_string(next_fifo()) + ".fifo");
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    std::vector<std::string> args{"send", "--stream", to, "-"};
    args.insert(args.end(), more.begin(), more.end());
    auto invocation = program.invocation(std::move(args));
    // The program becomes $0 and its arguments "$@"; exec keeps the process id, so a signal to
    // pid() reaches the program itself.
    invocation.args.insert(invocation.args.begin(),
                           {"-c", "exec \"$0\" \"$@\" < '" + fifo.string() + "'", invocation.program.string()});
    invocation.program = "/bin/sh";
    child_.emplace(invocation);
    // This open blocks until the shell opens the read end, so the child must start first.
    // Close-on-exec keeps later children from holding the input open.
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  }
  ~LiveSend() { close_input(); }
  LiveSend(const LiveSend&) = delete;
  LiveSend& operator=(const LiveSend&) = delete;

  void write(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("writing the answer failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 set, the destructor after wait() closes nothing twice.
    fd_ = -1;
  }
  pid_t pid() const { return child_->pid(); }
  corvel_test::Outcome wait() {
    // A program still reading its input might never exit.
    close_input();
    return program_.record(child_->wait());
  }

 private:
  static int next_fifo() {
    static int count = 0;
    return ++count;
  }

  SandboxProgram& program_;
  std::optional<corvel_test::Child> child_;
  int fd_ = -1;
};

}  // namespace corvel_dingtalk_test
