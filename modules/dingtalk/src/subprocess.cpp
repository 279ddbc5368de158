#include "subprocess.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvel_dingtalk {
namespace {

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

std::string read_all(int fd) {
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return output;
    }
  }
}

enum class Search { none, path };
enum class Errors { discard, with_output };

// Starts `argv`, collects its standard output (and error, when asked) to the end and reaps it.
std::expected<CommandOutcome, std::string> spawn_and_collect(std::vector<std::string> argv_text, Search search,
                                                             Errors errors) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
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
  int spawn_error = search == Search::path
                        ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                        : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) return std::unexpected(std::strerror(spawn_error));

  // Our copy of the write end must go, or the read below would never see the end of the output.
  write_end.reset();
  CommandOutcome outcome{.output = read_all(read_end.get())};

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::strerror(errno));
  }
  outcome.signalled = !WIFEXITED(status);
  outcome.status = outcome.signalled ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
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
