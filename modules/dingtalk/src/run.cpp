#include "run.hpp"

#include <unistd.h>

#include <string>
#include <string_view>

#include "robot.hpp"
#include "standard_output.hpp"
#include "usage.hpp"
#include "verb_arguments.hpp"
#include "verb_table.hpp"
#include "verbs/version.hpp"

namespace corvel_dingtalk {
namespace {

// Written and flushed at once, so that a failed write is seen whatever the text's length: a text
// longer than the stream's buffer goes past it, and its failure would not show at the final flush.
VerbResult print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  if (auto written = write_standard_output(line); !written) return std::unexpected(written.error());
  return 0;
}

}  // namespace

std::optional<VerbResult> fixed_text(const Args& args) {
  if (args.empty()) return print_line(USAGE);
  const std::string& word = args.front();
  if (word == "-h" || word == "help" || word == "--help") return print_line(USAGE);
  if (word == "--describe") return print_line(DESCRIPTION);
  if (word == "--version") return version(Args(args.begin() + 1, args.end()));
  return std::nullopt;
}

VerbResult run(const Args& args) {
  if (auto text = fixed_text(args)) return *text;
  const std::string& word = args.front();
  for (const VerbRow& row : verb_table()) {
    if (word != row.name) continue;
    const auto unknown = unknown_options_of(row, ::isatty(STDERR_FILENO) == 1);
    auto prepared = verb_arguments(row, Args(args.begin() + 1, args.end()), unknown);
    if (!prepared) return std::unexpected(prepared.error());
    if (prepared->help) return print_line(verb_usage(row));
    // The robot's name goes into variable names, keys, file names and unit names: a bad one is
    // refused before any verb makes one of them.
    if (auto robot = robot_from_environment(); !robot) return std::unexpected(robot.error());
    return row.verb(prepared->args);
  }
  return std::unexpected("unknown action '" + word + "'. Expected: status, send, listen, recent, inbox, allow.");
}

}  // namespace corvel_dingtalk
