#include "run.hpp"

#include <iostream>
#include <string_view>

#include "usage.hpp"
#include "verb_table.hpp"
#include "verbs/version.hpp"

namespace corvel_dingtalk {
namespace {

VerbResult print_line(std::string_view text) {
  std::cout << text << '\n';
  return 0;
}

}  // namespace

VerbResult run(const Args& args) {
  if (args.empty()) return print_line(USAGE);
  const std::string& word = args.front();
  if (word == "-h" || word == "help" || word == "--help") return print_line(USAGE);
  if (word == "--describe") return print_line(DESCRIPTION);
  if (word == "--version") return version(Args(args.begin() + 1, args.end()));
  for (const VerbRow& row : verb_table()) {
    if (word == row.name) return row.verb(Args(args.begin() + 1, args.end()));
  }
  return std::unexpected("unknown action '" + word + "'. Expected: status, send, listen, recent, inbox, allow.");
}

}  // namespace corvel_dingtalk
