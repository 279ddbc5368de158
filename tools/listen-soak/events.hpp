#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace listen_soak {

// What the soak did and saw, each line stamped in UTC with milliseconds, the format of the
// sandbox's own records, so that a lost acknowledgement can be placed among the faults.
class EventLog {
 public:
  void note(const std::string& what);
  // The newest `count` lines, oldest first.
  std::vector<std::string> tail(std::size_t count) const;

 private:
  std::vector<std::string> lines_;
};

}  // namespace listen_soak
