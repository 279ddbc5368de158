#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace corvel_dingtalk_test {

// How often each line was written, over all the outputs.
inline std::map<std::string, int> tally(const std::vector<std::string>& outputs) {
  std::map<std::string, int> seen;
  for (const std::string& output : outputs) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) ++seen[line];
  }
  return seen;
}

}  // namespace corvel_dingtalk_test
