#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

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

// What a run may take: killed after `limit`, and `waiting` called once after `notice_after`.
struct Watch {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string limit_text;  // "30 s"
  std::optional<std::chrono::steady_clock::time_point> notice_at;
  const std::function<void()>* waiting = nullptr;
};

Watch watch_of(const Patience& patience) {
  const auto now = std::chrono::steady_clock::now();
  Watch watch;
  if (patience.limit) {
    watch.deadline = now + *patience.limit;
    watch.limit_text = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*patience.limit).count()) + " s";
  }
  if (patience.waiting) {
    watch.notice_at = now + patience.notice_after;
    watch.waiting = &patience.waiting;
  }
  return watch;
}

// Reads the child's output (and its standard error, when `errors_fd` is one) until the child has
// exited. The end of the pipe alone is not waited for: a helper the child leaves behind may hold it
// open for as long as it lives.
std::expected<int, CaptureFailure> collect(pid_t pid, int fd, std::string& output, int errors_fd, std::string& errors,
                                           Watch watch) {
  Pipe pipe = Pipe::Open;
  for (;;) {
    pipe = read_available(fd, output);
    // Standard error is kept up to the cap and read past it, so that the command never blocks on
    // it; once closed it is no longer polled, which would wake at once every time.
    if (errors_fd >= 0) {
      const Pipe state = read_available(errors_fd, errors);
      if (errors.size() > MAX_CAPTURED_OUTPUT) errors.resize(MAX_CAPTURED_OUTPUT);
      if (state == Pipe::Closed) errors_fd = -1;
    }
    if (pipe == Pipe::Overflowed) {
      kill(pid, SIGKILL);
      (void)wait_for(pid, 0);
      return std::unexpected(CaptureFailure{true, TOO_MUCH_OUTPUT});
    }
    auto exited = wait_for(pid, pipe == Pipe::Closed ? 0 : WNOHANG);
    if (exited) {
      if (errors_fd >= 0) (void)read_available(errors_fd, errors);
      if (errors.size() > MAX_CAPTURED_OUTPUT) errors.resize(MAX_CAPTURED_OUTPUT);
      if (read_available(fd, output) == Pipe::Overflowed) return std::unexpected(CaptureFailure{true, TOO_MUCH_OUTPUT});
      return *exited;
    }
    if (!exited.error().empty()) return std::unexpected(CaptureFailure{true, exited.error()});
    const auto now = std::chrono::steady_clock::now();
    if (watch.deadline && now >= *watch.deadline) {
      kill(pid, SIGKILL);
      (void)wait_for(pid, 0);
      return std::unexpected(CaptureFailure{true, "did not answer within " + watch.limit_text, true});
    }
    if (watch.notice_at && now >= *watch.notice_at) {
      (*watch.waiting)();
      watch.notice_at.reset();
    }
    std::array<pollfd, 2> readable{{{.fd = fd, .events = POLLIN, .revents = 0},
                                    {.fd = errors_fd, .events = POLLIN, .revents = 0}}};
    (void)poll(readable.data(), errors_fd >= 0 ? 2 : 1, EXIT_CHECK_MS);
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
enum class Errors { discard, with_output, apart };

// Starts `argv_text`, collects its standard output (and error: interleaved with it, or apart) until
// it exits, and reaps it.
std::expected<CommandOutcome, CaptureFailure> spawn_and_collect(std::vector<std::string> argv_text, Search search,
                                                                Errors errors, const Patience& patience = {}) {
  int pipe_fds[2];
  if (auto made = make_pipe(pipe_fds); !made) return std::unexpected(CaptureFailure{false, made.error()});
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  int error_fds[2] = {-1, -1};
  if (errors == Errors::apart) {
    if (auto made = make_pipe(error_fds); !made) return std::unexpected(CaptureFailure{false, made.error()});
  }
  Fd errors_read_end(error_fds[0]);
  Fd errors_write_end(error_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  if (errors == Errors::discard) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    const int target = errors == Errors::apart ? errors_write_end.get() : write_end.get();
    posix_spawn_file_actions_adddup2(&actions, target, STDERR_FILENO);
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
  if (spawn_error != 0) return std::unexpected(CaptureFailure{false, std::strerror(spawn_error)});

  // Our copies of the write ends must go, or the pipes could never be seen to close.
  write_end.reset();
  errors_write_end.reset();
  CommandOutcome outcome;
  std::string error_text;
  auto status = collect(pid, read_end.get(), outcome.output, errors_read_end.get(), error_text, watch_of(patience));
  if (!status) return std::unexpected(status.error());
  outcome.signalled = !WIFEXITED(*status);
  outcome.status = outcome.signalled ? 128 + WTERMSIG(*status) : WEXITSTATUS(*status);
  outcome.errors = std::move(error_text);
  return outcome;
}

// The first line of what a command wrote to its standard error, for a line of ours.
std::string first_line_of(const std::string& text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  const auto end = text.find_first_of("\r\n", start);
  std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (line.size() > 200) line.resize(200);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

}  // namespace

std::expected<std::string, CaptureFailure> capture_output(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const Patience& patience) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto outcome = spawn_and_collect(std::move(argv), Search::none, Errors::apart, patience);
  if (!outcome) return std::unexpected(outcome.error());
  const std::string said = first_line_of(outcome->errors);
  const std::string because = said.empty() ? "" : ": " + said;
  if (outcome->signalled) return std::unexpected(CaptureFailure{true, "ended by a signal" + because});
  if (outcome->status != 0) {
    return std::unexpected(CaptureFailure{true, "exited with status " + std::to_string(outcome->status) + because});
  }
  return std::move(outcome->output);
}

std::expected<CommandOutcome, std::string> run_command(const std::vector<std::string>& command) {
  auto outcome = spawn_and_collect(command, Search::path, Errors::with_output);
  if (!outcome) return std::unexpected(std::move(outcome.error().reason));
  return std::move(*outcome);
}

}  // namespace corvel_dingtalk
