#pragma once

#include <expected>
#include <string>
#include <vector>

namespace corvel_dingtalk {

// Runs `program` with `args` (no shell: each argument reaches it as it is), standard input
// empty, standard error discarded, the environment and working directory inherited, and waits
// for it to exit. Gives its standard output when it exited with status 0, else why not.
std::expected<std::string, std::string> capture_output(const std::string& program,
                                                       const std::vector<std::string>& args);

struct CommandOutcome {
  int status = 0;          // the exit status; 128 + the signal's number when a signal ended it
  bool signalled = false;  // whether a signal ended it
  std::string output;  // standard output and standard error, interleaved as written
};

// Runs `command` (its first word looked up on PATH) with standard input empty and the
// environment inherited, and waits for it. Fails only when it cannot be started.
std::expected<CommandOutcome, std::string> run_command(const std::vector<std::string>& command);

}  // namespace corvel_dingtalk
