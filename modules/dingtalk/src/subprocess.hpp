#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvel_dingtalk {

// More output than a secret could need; a program that prints more is stopped.
inline constexpr std::size_t MAX_CAPTURED_OUTPUT = 64 * 1024;
inline constexpr const char* TOO_MUCH_OUTPUT = "printed more than 64 KiB";

// Why capture_output gave no output. `started` is false when the program could not be started at
// all (it is not there, not executable): nothing to say about it then.
struct CaptureFailure {
  bool started = false;
  std::string reason;  // "exited with status 3: {its first line of standard error}", "did not answer within 30 s", …
  bool timed_out = false;  // killed for running past its limit
  bool operator==(const CaptureFailure&) const = default;
};

// How long capture_output lets a command run: killed after `limit` (none: no limit), and
// `waiting` called once when it has run `notice_after`.
struct Patience {
  std::optional<std::chrono::milliseconds> limit;
  std::chrono::milliseconds notice_after{0};
  std::function<void()> waiting;
};

// Runs `program` with `args` (no shell: each argument reaches it as it is), standard input
// empty, the environment and working directory inherited, SIGPIPE at its default action, and
// waits for it to exit (not for its output to close, which a helper it leaves behind may keep
// open), within `patience`. Gives its standard output when it exited with status 0, else why not,
// with the first line of its standard error; more than MAX_CAPTURED_OUTPUT bytes of output is the
// failure TOO_MUCH_OUTPUT.
std::expected<std::string, CaptureFailure> capture_output(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const Patience& patience = {});

struct CommandOutcome {
  int status = 0;          // the exit status; 128 + the signal's number when a signal ended it
  bool signalled = false;  // whether a signal ended it
  std::string output;  // standard output and standard error, interleaved as written
  std::string errors{};  // standard error, when capture_output keeps it apart
};

// Runs `command` (its first word looked up on PATH) with standard input empty and the
// environment inherited, and waits for it as capture_output does. Fails only when it cannot be
// started or prints more than MAX_CAPTURED_OUTPUT bytes.
std::expected<CommandOutcome, std::string> run_command(const std::vector<std::string>& command);

}  // namespace corvel_dingtalk
