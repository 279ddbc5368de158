#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace corvel_dingtalk {

// More output than a secret could need; a program that prints more is stopped.
inline constexpr std::size_t MAX_CAPTURED_OUTPUT = 64 * 1024;
inline constexpr const char* TOO_MUCH_OUTPUT = "printed more than 64 KiB";

// Runs `program` with `args` (no shell: each argument reaches it as it is), standard input
// empty, standard error discarded, the environment and working directory inherited, SIGPIPE at
// its default action, and waits for it to exit (not for its output to close, which a helper it
// leaves behind may keep open). Gives its standard output when it exited with status 0, else why
// not; more than MAX_CAPTURED_OUTPUT bytes of output is the error TOO_MUCH_OUTPUT.
std::expected<std::string, std::string> capture_output(const std::string& program,
                                                       const std::vector<std::string>& args);

struct CommandOutcome {
  int status = 0;          // the exit status; 128 + the signal's number when a signal ended it
  bool signalled = false;  // whether a signal ended it
  std::string output;  // standard output and standard error, interleaved as written
};

// Runs `command` (its first word looked up on PATH) with standard input empty and the
// environment inherited, and waits for it as capture_output does. Fails only when it cannot be
// started or prints more than MAX_CAPTURED_OUTPUT bytes.
std::expected<CommandOutcome, std::string> run_command(const std::vector<std::string>& command);

}  // namespace corvel_dingtalk
