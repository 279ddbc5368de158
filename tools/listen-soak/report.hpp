#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "faults.hpp"
#include "ledger.hpp"
#include "resources.hpp"

namespace listen_soak {

// Everything a run found, for the report.
struct Findings {
  double seconds = 0;  // the whole run, the final check included
  Ledger ledger;
  std::uint64_t pushes_answered = 0;  // pushes the sandbox accepted, as the pusher counted them
  unsigned starts = 0;
  unsigned self_exits = 0;
  unsigned sigterm_stops = 0;
  std::map<std::string, unsigned> exit_reasons;  // the last line of each self-exit
  std::map<Fault, unsigned> faults;
  std::vector<ResourceTrack> tracks;  // one per listen process, in start order
  std::vector<std::string> problems;  // each one fails the run
  std::vector<std::string> events;    // the soak's latest events, for a failed run
  std::string log_tail;               // the end of listen's log, for a failed run
};

// Prints the report on standard output, one line per figure; true when the run passed.
bool print_report(const Findings& findings);

}  // namespace listen_soak
