#include "corvel_test/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "exec_arguments.hpp"

namespace corvel_test {
namespace {

// Wide enough that no command line of a test wraps, which would make a shell redraw it.
constexpr winsize WINDOW{.ws_row = 40, .ws_col = 400, .ws_xpixel = 0, .ws_ypixel = 0};

}  // namespace

Terminal::Terminal(const Invocation& invocation, const std::filesystem::path& directory) {
  controller_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (controller_ < 0) system_failure("posix_openpt");
  if (fcntl(controller_, F_SETFD, FD_CLOEXEC) != 0) system_failure("fcntl");
  if (grantpt(controller_) != 0 || unlockpt(controller_) != 0) system_failure("grantpt");
  const char* name = ptsname(controller_);
  if (name == nullptr) system_failure("ptsname");
  const std::string device = name;

  ExecArguments exec_arguments(invocation);
  const std::string cwd = directory.string();

  pid_ = fork();
  if (pid_ < 0) system_failure("fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    if (setsid() < 0) _exit(126);
    const int terminal = open(device.c_str(), O_RDWR);
    if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(126);
    ioctl(terminal, TIOCSWINSZ, &WINDOW);
    dup2(terminal, STDIN_FILENO);
    dup2(terminal, STDOUT_FILENO);
    dup2(terminal, STDERR_FILENO);
    if (terminal > STDERR_FILENO) close(terminal);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    exec_arguments.exec();
    _exit(127);
  }
}

Terminal::~Terminal() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (controller_ >= 0) close(controller_);
}

void Terminal::type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = write(controller_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) system_failure("writing to the terminal");
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

Terminal::Read Terminal::read_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::TimedOut;
    pollfd ready{controller_, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) system_failure("poll");
    if (polled == 0) continue;
    char buffer[4096];
    const ssize_t n = read(controller_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Read::Closed;  // EIO: every process has closed the terminal
    output_.append(buffer, static_cast<std::size_t>(n));
    return Read::Some;
  }
}

Outcome Terminal::finish(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (Read read = Read::Some; read != Read::Closed;) {
    read = read_until(deadline);
    if (read == Read::TimedOut) return Outcome{.status = -1, .out = output_, .err = {}};  // killed when destroyed
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return Outcome{.status = code, .out = output_, .err = {}};
}

bool Terminal::wait_for(std::string_view text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto found = output_.find(text, waited_to_); found != std::string::npos) {
      waited_to_ = found + text.size();
      return true;
    }
    if (read_until(deadline) != Read::Some) return false;
  }
}

}  // namespace corvel_test
