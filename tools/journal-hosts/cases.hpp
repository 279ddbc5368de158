#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fleet.hpp"
#include "network.hpp"

namespace journal_hosts {

// How hard and how long a case pushes: the rate, and how long before, during and after its fault.
struct Timing {
  double rate = 500;
  std::chrono::milliseconds warm{5000};
  std::chrono::milliseconds fault{20000};
  std::chrono::milliseconds after{10000};
};

struct Case {
  std::string name;
  std::string what;  // one line for the report
  std::function<CaseFindings(const TestNetwork&, const Timing&)> run;
};

// The hosts every case's network needs.
const std::vector<std::string>& case_hosts();
const std::vector<Case>& all_cases();

}  // namespace journal_hosts
