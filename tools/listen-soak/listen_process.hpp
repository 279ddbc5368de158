#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace listen_soak {

// One `corvel-dingtalk listen --quiet`, run as the service manager would: its standard output and
// error appended to a log file (a pipe nobody drains would stall it once full), standard input
// /dev/null, and exactly the environment given.
class ListenProcess {
 public:
  // Starts it, under `launcher` when one is given (a command that execs the rest, such as
  // `ip netns exec NAME` for a listener on a test host); throws std::runtime_error when it cannot
  // be started.
  ListenProcess(const std::filesystem::path& program, const std::map<std::string, std::string>& env,
                const std::filesystem::path& log, const std::vector<std::string>& launcher = {});
  // Kills it (SIGKILL) if it still runs, and reaps it.
  ~ListenProcess();
  ListenProcess(const ListenProcess&) = delete;
  ListenProcess& operator=(const ListenProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;

  // Its exit status once it has ended (128 + signal when killed), without waiting.
  std::optional<int> exit_status();
  // Waits for the end at most `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

  // What this process wrote, from its start in the shared log file.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_;
  std::uintmax_t log_offset_ = 0;
};

// The last line of `text` that is not empty, without its line end.
std::string last_line(const std::string& text);

}  // namespace listen_soak
