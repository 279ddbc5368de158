/*
 * Turns a run's findings into the printed report and the verdict. Figures and resource lines come
 * first, then the problems: those the run gathered, plus a mismatch in push counts and any
 * resource growth worked out here. The verdict needs all of these to be empty, along with the
 * ledger's missing and duplicated messages. Only a failed run also prints the latest events and
 * the log's tail.
 */
#include "report.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace listen_soak {
namespace {

// Processes that lived at least this long get a line of their own; the longest one always does.
constexpr double LISTED_SPAN_SECONDS = 30;
// Lost messages come in runs (one stop, one window); the first ones place the run among the events.
constexpr std::size_t MESSAGES_LISTED = 20;

void figure(const std::string& name, std::uint64_t value) {
  std::printf("%s: %llu\n", name.c_str(), static_cast<unsigned long long>(value));
}

// At most `most` of them; a count stands for the rest.
void lines(const std::string& prefix, const std::vector<std::string>& texts, std::size_t most = SIZE_MAX) {
  // With 25 texts and a limit of 20, this prints 20 lines and then "(5 more)".
  for (std::size_t i = 0; i < texts.size() && i < most; ++i) std::printf("%s%s\n", prefix.c_str(), texts[i].c_str());
  if (texts.size() > most) std::printf("%s(%zu more)\n", prefix.c_str(), texts.size() - most);
}

void print_resources(const std::vector<ResourceTrack>& tracks) {
  // Without tracks max_element would return the end, which must not be dereferenced below.
  if (tracks.empty()) return;
  auto longest = std::max_element(tracks.begin(), tracks.end(),
                                  [](const ResourceTrack& a, const ResourceTrack& b) { return a.span() < b.span(); });
  std::printf("longest-lived: %s\n", longest->describe().c_str());
  for (const ResourceTrack& track : tracks) {
    // Comparing addresses skips just the track already printed; another one with the same span
    // still gets its line.
    if (&track != &*longest && track.span() >= LISTED_SPAN_SECONDS) {
      std::printf("resources: %s\n", track.describe().c_str());
    }
  }
}

}  // namespace

bool print_report(const Findings& findings) {
  const Ledger& ledger = findings.ledger;
  figure("run seconds", static_cast<std::uint64_t>(findings.seconds));
  figure("pushed", ledger.pushed);
  figure("delivered", ledger.delivered);
  figure("acknowledged", ledger.acknowledged);
  figure("journaled", ledger.journaled);
  figure("missing", ledger.missing.size());
  figure("duplicated", ledger.duplicated.size());
  figure("journal rows", ledger.journal_rows);
  figure("listen starts", findings.starts);
  // The first start is no restart, and the guard keeps the unsigned subtraction from wrapping when
  // nothing was started.
  figure("restarts", findings.starts > 0 ? findings.starts - 1 : 0);
  figure("self-exits", findings.self_exits);
  figure("sigterm stops", findings.sigterm_stops);
  for (const auto& [reason, count] : findings.exit_reasons) figure("exit \"" + reason + "\"", count);
  // Walking the full list of faults, not the map, gives a fault that was never injected a line
  // with 0.
  for (Fault fault : ALL_FAULTS) {
    auto found = findings.faults.find(fault);
    figure("fault " + std::string(name_of(fault)), found == findings.faults.end() ? 0 : found->second);
  }
  print_resources(findings.tracks);
  if (!rss_judged()) std::printf("note: RSS reported, not judged (AddressSanitizer build)\n");

  // The findings are const, so the problems found while reporting go into a copy.
  std::vector<std::string> problems = findings.problems;
  // The two counts come from opposite ends, the sandbox's records and the pusher. If they differ
  // in either direction, the ledger was not drawn from the same set of pushes, so the run fails
  // even with nothing missing.
  if (ledger.pushed != findings.pushes_answered) {
    problems.push_back("the sandbox recorded " + std::to_string(ledger.pushed) + " robot pushes, the pusher counted " +
                       std::to_string(findings.pushes_answered));
  }
  for (const ResourceTrack& track : findings.tracks) {
    auto grew = track.growth();
    problems.insert(problems.end(), grew.begin(), grew.end());
  }
  lines("missing: ", ledger.missing, MESSAGES_LISTED);
  lines("duplicated: ", ledger.duplicated, MESSAGES_LISTED);
  lines("problem: ", problems);
  const bool passed = problems.empty() && ledger.missing.empty() && ledger.duplicated.empty();
  if (!passed) {
    std::printf("--- the soak's last events\n");
    lines("", findings.events);
    // No newline is added, because the tail ends each of its lines with one.
    std::printf("--- the end of listen's log\n%s", findings.log_tail.c_str());
  }
  std::printf("result: %s\n", passed ? "PASS" : "FAIL");
  return passed;
}

}  // namespace listen_soak
