#include "corvel_test/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "corvel_platform/descriptors.hpp"
#include "exec_arguments.hpp"

namespace corvel_test {
namespace {

void make_pipe(int fds[2]) {
  if (corvel_platform::open_pipe(fds) != 0) system_failure("pipe");
}

// Writes the whole of `input` to the child's standard input, then closes it. The inputs
// tests give are small, far below a pipe's capacity, so this never blocks for long.
void feed(int fd, const std::string& input) {
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// No child of a test runs this long: one that does has hung, and is killed so that its test fails
// with what it wrote instead of holding up the whole run.
constexpr auto CHILD_TIME_LIMIT = std::chrono::seconds(120);
// After the kill, how long a grandchild that kept the pipes open may hold up the reading.
constexpr auto DRAIN_AFTER_KILL = std::chrono::seconds(5);

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

std::filesystem::path built_program(const std::string& name) {
  return std::filesystem::path(CORVEL_BIN_DIR) / name;
}

Child::Child(const Invocation& invocation) {
  int out[2], err[2], in[2];
  make_pipe(out);
  make_pipe(err);
  make_pipe(in);

  ExecArguments exec_arguments(invocation);

  pid_ = fork();
  if (pid_ < 0) system_failure("fork");
  if (pid_ == 0) {
    if (invocation.input) {
      dup2(in[0], STDIN_FILENO);
    } else {
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, STDIN_FILENO);
    }
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);
    exec_arguments.exec();
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(in[0]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (invocation.input) {
    feed(in[1], *invocation.input);
  } else {
    close(in[1]);
  }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
}

Outcome Child::wait() {
  Outcome outcome;
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_streams = 2;
  char buffer[65536];
  auto deadline = std::chrono::steady_clock::now() + CHILD_TIME_LIMIT;
  bool killed = false;
  while (open_streams > 0) {
    const int ready = poll(fds, 2, remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      system_failure("poll");
    }
    if (ready == 0) {
      if (killed) break;
      kill(pid_, SIGKILL);
      killed = true;
      outcome.err += "\n[test support: killed after " + std::to_string(CHILD_TIME_LIMIT.count()) + " s]\n";
      deadline = std::chrono::steady_clock::now() + DRAIN_AFTER_KILL;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (const pollfd& stream : fds) {
    if (stream.fd >= 0) close(stream.fd);
  }
  out_fd_ = err_fd_ = -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) system_failure("waitpid");
  }
  pid_ = -1;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

Outcome run(const Invocation& invocation) { return Child(invocation).wait(); }

}  // namespace corvel_test
