#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvel_test/process.hpp"

namespace corvel_test {

// A program run on a pseudo-terminal of its own, as from a person's keyboard: it is the leader of
// a new session with the terminal as its controlling terminal and as its standard input, output
// and error. What the test types arrives as key presses; what the program writes is collected.
// The child is killed when the object goes away.
class Terminal {
 public:
  // `invocation.input` is not used: input is what the test types.
  Terminal(const Invocation& invocation, const std::filesystem::path& directory);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void type(std::string_view keys);

  // Reads what the program writes until `text` appears after the end of the last text waited for.
  // False when it does not within `limit`, or the program closes the terminal first.
  bool wait_for(std::string_view text, std::chrono::seconds limit);

  // Reads what the program writes until it closes the terminal, then waits for it: all it wrote,
  // and its exit status (-1 when it had to be killed at `limit`, or died of a signal).
  Outcome finish(std::chrono::seconds limit);

  // Everything the program wrote so far, for a failing test's message.
  const std::string& output() const { return output_; }

 private:
  enum class Read { Some, TimedOut, Closed };
  // Appends what the program writes next to the output, waiting for it until `deadline`.
  Read read_until(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int controller_ = -1;
  std::string output_;
  std::size_t waited_to_ = 0;
};

}  // namespace corvel_test
