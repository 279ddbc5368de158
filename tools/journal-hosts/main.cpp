// journal-hosts: a fleet on several test hosts (network namespaces of this machine) sharing one
// PostgreSQL journal, under partitions, a database restart, a failover and a host lost. See README.md.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <optional>
#include <vector>

#include "ask_bench.hpp"
#include "cases.hpp"
#include "network.hpp"
#include "report.hpp"

namespace {

constexpr int SKIPPED = 77;  // CTest's SKIP_RETURN_CODE for this test

constexpr const char* USAGE =
    "usage: journal-hosts [--rate R] [--fault-seconds S] [--case NAME]...\n"
    "  --rate           robot messages pushed per second (default 500)\n"
    "  --fault-seconds  how long each fault lasts (default 20); the warm-up is a quarter of it\n"
    "                   (2 s at least), the time after it a half (3 s at least)\n"
    "  --case           partition, restart, failover or cut-off (default: all, in that order)\n"
    "  --ask-bench N    no case: N questions asked on one host, tapped, answered through a\n"
    "                   listener on another; prints the tap-to-answer p50, p99 and max\n";

int usage_error(const std::string& message) {
  std::cerr << "journal-hosts: " << message << "\n" << USAGE;
  return 2;
}

template <typename T>
bool parse_number(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size() && value > 0;
}

// The network of one case, made for the benchmark; `ask`'s timing on it.
int ask_bench(int questions) {
  auto network = journal_hosts::TestNetwork::make("ask", journal_hosts::case_hosts());
  if (!network) {
    std::cout << "journal-hosts: " << (network.error().cannot_make_namespaces ? "skipped: network namespaces cannot be made here: "
                                                                                : "cannot make the test network: ")
              << network.error().why << "\n";
    return network.error().cannot_make_namespaces ? SKIPPED : 1;
  }
  bool done = false;
  std::string error;
  std::jthread on_dingtalk([&] {
    // This thread, and every thread it starts, is the dingtalk host from here on.
    if (auto entered = network->enter("dingtalk"); !entered) {
      error = entered.error();
      return;
    }
    try {
      done = journal_hosts::run_ask_bench(*network, questions);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
  });
  on_dingtalk.join();
  if (!error.empty()) std::cout << "journal-hosts: ask-bench could not run: " << error << "\n";
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  journal_hosts::Timing timing;
  std::set<std::string> chosen;
  int ask_questions = 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") {
      std::cout << USAGE;
      return 0;
    }
    if (name != "--rate" && name != "--fault-seconds" && name != "--case" && name != "--ask-bench") {
      return usage_error("unknown argument " + name);
    }
    if (i + 1 >= args.size()) return usage_error(name + " needs a value");
    const std::string& value = args[++i];
    if (name == "--rate") {
      if (!parse_number(value, timing.rate)) return usage_error("--rate needs a positive number");
    } else if (name == "--fault-seconds") {
      unsigned seconds = 0;
      if (!parse_number(value, seconds)) return usage_error("--fault-seconds needs a positive whole number");
      timing.fault = std::chrono::seconds(seconds);
      timing.warm = std::max<std::chrono::milliseconds>(std::chrono::seconds(2), timing.fault / 4);
      timing.after = std::max<std::chrono::milliseconds>(std::chrono::seconds(3), timing.fault / 2);
    } else if (name == "--ask-bench") {
      if (!parse_number(value, ask_questions)) return usage_error("--ask-bench needs a positive whole number");
    } else {
      chosen.insert(value);
    }
  }
  if (ask_questions > 0) return ask_bench(ask_questions);
  for (const auto& name : chosen) {
    bool known = false;
    for (const auto& known_case : journal_hosts::all_cases()) known = known || known_case.name == name;
    if (!known) return usage_error("no case named " + name);
  }

  // Each case has a network of its own, so that the cases run side by side: the run takes as long
  // as its longest case.
  std::vector<const journal_hosts::Case*> cases;
  for (const auto& test_case : journal_hosts::all_cases()) {
    if (chosen.empty() || chosen.contains(test_case.name)) cases.push_back(&test_case);
  }
  std::vector<journal_hosts::TestNetwork> networks;
  networks.reserve(cases.size());
  for (std::size_t n = 0; n < cases.size(); ++n) {
    auto network = journal_hosts::TestNetwork::make("c" + std::to_string(n), journal_hosts::case_hosts());
    if (!network && network.error().cannot_make_namespaces) {
      std::cout << "journal-hosts: skipped: network namespaces cannot be made here: " << network.error().why << "\n";
      return SKIPPED;
    }
    if (!network) {
      std::cout << "journal-hosts: cannot make the test network: " << network.error().why << "\n";
      return 1;
    }
    networks.push_back(std::move(*network));
  }
  std::cout << "journal-hosts: rate " << timing.rate << "/s, faults of " << timing.fault.count() / 1000.0 << " s\n";
  std::vector<std::optional<journal_hosts::CaseFindings>> findings(cases.size());
  std::vector<std::string> errors(cases.size());
  {
    std::vector<std::jthread> running;
    for (std::size_t n = 0; n < cases.size(); ++n) {
      std::cout << "case " << cases[n]->name << ": " << cases[n]->what << "\n" << std::flush;
      running.emplace_back([&, n] {
        // This thread, and every thread it starts, is the case's dingtalk host from here on.
        if (auto entered = networks[n].enter("dingtalk"); !entered) {
          errors[n] = entered.error();
          return;
        }
        try {
          findings[n] = cases[n]->run(networks[n], timing);
        } catch (const std::exception& error) {
          errors[n] = error.what();
        }
      });
    }
  }
  int failed = 0;
  for (std::size_t n = 0; n < cases.size(); ++n) {
    if (findings[n]) {
      if (!journal_hosts::print_case(*findings[n])) ++failed;
    } else {
      std::cout << "case " << cases[n]->name << ": could not run: " << errors[n] << "\n  result: FAIL\n";
      ++failed;
    }
  }
  std::cout << "result: " << (failed == 0 ? "PASS" : "FAIL (" + std::to_string(failed) + " case(s))") << "\n";
  return failed == 0 ? 0 : 1;
}
