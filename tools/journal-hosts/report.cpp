#include "report.hpp"

#include <cstdio>
#include <iostream>

namespace journal_hosts {
namespace {

void print_some(const char* label, const std::vector<std::string>& items, std::size_t most = 20) {
  for (std::size_t n = 0; n < items.size() && n < most; ++n) std::cout << "  " << label << ": " << items[n] << "\n";
}

}  // namespace

bool print_case(const CaseFindings& findings) {
  const auto& ledger = findings.ledger;
  const auto& hand_outs = findings.hand_outs;
  const bool passed = findings.problems.empty();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", findings.seconds);
  std::cout << "case " << findings.name << ": " << seconds << " s\n";
  std::cout << "  pushed / delivered / acknowledged / journaled: " << ledger.pushed << " / " << ledger.delivered
            << " / " << ledger.acknowledged << " / " << ledger.journaled << " (journal rows " << ledger.journal_rows
            << ")\n";
  std::cout << "  acknowledged but missing / in the journal twice: " << ledger.missing.size() << " / "
            << ledger.duplicated.size() << "\n";
  std::cout << "  spilled / imported / already in the journal: " << findings.spilled << " / " << findings.imported
            << " / " << findings.already_imported << "\n";
  std::cout << "  handed out / twice / marked but never printed / never handed out / false promises: "
            << hand_outs.times_printed.size() << " / " << findings.handed_out_twice.size() << " / "
            << findings.claimed_never_printed.size() << " / " << findings.never_handed_out.size() << " / "
            << findings.false_promises.size() << "\n";
  char longest[32];
  std::snprintf(longest, sizeof longest, "%.1f", hand_outs.longest_run);
  std::cout << "  inbox runs: " << hand_outs.runs << ", longest " << longest << " s, failed "
            << hand_outs.failed_runs.size() << "\n";
  for (const auto& [error, count] : hand_outs.failures) std::cout << "  inbox failed \u00d7" << count << ": " << error << "\n";
  print_some("stop", findings.stops);
  print_some("status", findings.statuses);
  print_some("missing", ledger.missing);
  print_some("in the journal twice", ledger.duplicated);
  print_some("handed out twice", findings.handed_out_twice);
  print_some("marked but never printed", findings.claimed_never_printed);
  print_some("never handed out", findings.never_handed_out);
  print_some("false promise", findings.false_promises);
  print_some("problem", findings.problems, findings.problems.size());
  std::cout << "  result: " << (passed ? "PASS" : "FAIL") << "\n";
  if (!passed) {
    print_some("event", findings.events, findings.events.size());
    for (const auto& [host, tail] : findings.log_tails) std::cout << "  --- listen on " << host << ":\n" << tail;
  }
  std::cout.flush();
  return passed;
}

}  // namespace journal_hosts
