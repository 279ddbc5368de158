#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvel_dingtalk {
namespace {

// How often the child's exit is checked while its output pipe stays open.
constexpr int EXIT_CHECK_MS = 50;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Spawn settings that undo what this process changed for itself: the child gets SIGPIPE's default
// action (this program ignores it) and no blocked signals.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes_, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &signals);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

enum class Pipe { Open, Closed, Overflowed };

// Appends what can be read now without blocking.
Pipe read_available(int fd, std::string& output) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
      if (output.size() > MAX_CAPTURED_OUTPUT) return Pipe::Overflowed;
    } else if (n == 0) {
      return Pipe::Closed;
    } else if (errno != EINTR) {
      return errno == EAGAIN || errno == EWOULDBLOCK ? Pipe::Open : Pipe::Closed;
    }
  }
}

std::expected<int, std::string> wait_for(pid_t pid, int options) {
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, options);
    if (done == pid) return status;
    if (done == 0) return std::unexpected(std::string());  // still running
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

// Reads the child's output until the child has exited. The end of the pipe alone is not waited
// for: a helper the child leaves behind may hold it open for as long as it lives.
std::expected<int, std::string> collect(pid_t pid, int fd, std::string& output) {
  Pipe pipe = Pipe::Open;
  for (;;) {
    pipe = read_available(fd, output);
    if (pipe == Pipe::Overflowed) {
      kill(pid, SIGKILL);
      (void)wait_for(pid, 0);
      return std::unexpected(std::string(TOO_MUCH_OUTPUT));
    }
    auto exited = wait_for(pid, pipe == Pipe::Closed ? 0 : WNOHANG);
    if (exited) {
      if (read_available(fd, output) == Pipe::Overflowed) return std::unexpected(std::string(TOO_MUCH_OUTPUT));
      return *exited;
    }
    if (!exited.error().empty()) return std::unexpected(exited.error());
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    (void)poll(&readable, 1, EXIT_CHECK_MS);
  }
}

// A pipe whose ends are not inherited, and whose read end does not block.
std::expected<void, std::string> make_pipe(int (&fds)[2]) {
  if (pipe(fds) != 0) return std::unexpected(std::string(std::strerror(errno)));
  for (int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return {};
}

enum class Search { none, path };
enum class Errors { discard, with_output };

// Starts `argv_text`, collects its standard output (and error, when asked) until it exits, and
// reaps it.
std::expected<CommandOutcome, std::string> spawn_and_collect(std::vector<std::string> argv_text, Search search,
                                                             Errors errors) {
  int pipe_fds[2];
  if (auto made = make_pipe(pipe_fds); !made) return std::unexpected(made.error());
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  if (errors == Errors::discard) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  }

  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const SpawnAttributes attributes;
  int spawn_error = search == Search::path
                        ? posix_spawnp(&pid, argv[0], &actions, attributes.get(), argv.data(), environ)
                        : posix_spawn(&pid, argv[0], &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) return std::unexpected(std::strerror(spawn_error));

  // Our copy of the write end must go, or the pipe could never be seen to close.
  write_end.reset();
  CommandOutcome outcome;
  auto status = collect(pid, read_end.get(), outcome.output);
  if (!status) return std::unexpected(status.error());
  outcome.signalled = !WIFEXITED(*status);
  outcome.status = outcome.signalled ? 128 + WTERMSIG(*status) : WEXITSTATUS(*status);
  return outcome;
}

}  // namespace

std::expected<std::string, std::string> capture_output(const std::string& program,
                                                       const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto outcome = spawn_and_collect(std::move(argv), Search::none, Errors::discard);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->signalled) return std::unexpected("ended by a signal");
  if (outcome->status != 0) return std::unexpected("exited with status " + std::to_string(outcome->status));
  return std::move(outcome->output);
}

std::expected<CommandOutcome, std::string> run_command(const std::vector<std::string>& command) {
  return spawn_and_collect(command, Search::path, Errors::with_output);
}

}  // namespace corvel_dingtalk
