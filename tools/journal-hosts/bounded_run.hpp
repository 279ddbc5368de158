#pragma once

#include <chrono>

#include "corvel_test/process.hpp"

namespace journal_hosts {

// A run of a program that must end by itself within a bound: past it, it is killed and marked.
struct BoundedOutcome {
  corvel_test::Outcome outcome;
  double seconds = 0;
  bool overran = false;  // killed at the bound
};

BoundedOutcome run_bounded(const corvel_test::Invocation& invocation, std::chrono::milliseconds limit);

}  // namespace journal_hosts
