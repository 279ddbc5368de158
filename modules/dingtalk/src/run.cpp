#include "run.hpp"

#include <array>
#include <iostream>
#include <string_view>
#include <utility>

#include "usage.hpp"
#include "verbs/allow.hpp"
#include "verbs/fetch.hpp"
#include "verbs/inbox.hpp"
#include "verbs/listen.hpp"
#include "verbs/recent.hpp"
#include "verbs/send.hpp"
#include "verbs/status.hpp"

namespace corvel_dingtalk {
namespace {

// One row per verb; the first argument is compared byte for byte.
constexpr std::array<std::pair<std::string_view, Verb>, 7> VERBS{{
    {"status", status},
    {"send", send},
    {"listen", listen},
    {"recent", recent},
    {"inbox", inbox_verb},
    {"allow", allow},
    {"fetch", fetch},
}};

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
  for (const auto& [name, verb] : VERBS) {
    if (word == name) return verb(Args(args.begin() + 1, args.end()));
  }
  return std::unexpected("unknown action '" + word + "'. Expected: status, send, listen, recent, inbox, allow.");
}

}  // namespace corvel_dingtalk
