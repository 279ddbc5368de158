#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "corvel_test/process.hpp"

namespace journal_hosts {

// What the `inbox` runs of a case printed and said, gathered across every run.
struct HandOuts {
  // msgId -> how many runs handed it out: printed it, and did not take it back by saying that it
  // was not marked handed out and will come again (a dispatch loop drops what such a run printed).
  std::map<std::string, unsigned> times_printed;
  unsigned runs = 0;
  double longest_run = 0;
  unsigned overran = 0;                        // runs killed at their bound
  std::map<std::string, unsigned> failures;    // the first line of a failed run's error -> runs
  // A failed run's error and the ids it printed, for checking its promise against the journal.
  struct FailedRun {
    std::string error;
    std::vector<std::string> printed;
  };
  std::vector<FailedRun> failed_runs;
};

// Runs `inbox --json --ids` (one form of arguments) again and again on a host, as a dispatch loop does,
// until stopped; each run bounded. Every printed message is counted by its id.
class Drainer {
 public:
  // `invocation` is the whole command, launcher included.
  Drainer(corvel_test::Invocation invocation, HandOuts& hand_outs, std::mutex& mutex);
  ~Drainer() { stop(); }
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;
  // Waits for the run in progress to end.
  void stop();

 private:
  void loop(std::stop_token stop);

  corvel_test::Invocation invocation_;
  HandOuts& hand_outs_;
  std::mutex& mutex_;
  std::jthread thread_;
};

// Whether a failed run's error takes back what it printed: the messages were not marked handed out
// and will come again.
bool takes_back(const std::string& error);

// Counts one run's output into `hand_outs` (the caller holds the mutex).
void count_run(HandOuts& hand_outs, const corvel_test::Outcome& outcome, double seconds, bool overran);

}  // namespace journal_hosts
