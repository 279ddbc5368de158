// The allowlist file, as a person may have edited it: read, then written and read again, which
// must give the same allowlist and the same text.

#include "corvel_core/config/senders.hpp"
#include "fuzz_input.hpp"

using corvel_core::config::senders::Allowlist;
using corvel_fuzz::is_one_line;
using corvel_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto allowlist = Allowlist::parse(corvel_fuzz::as_text(data, size));
  if (!allowlist) {
    require(is_one_line(allowlist.error()), "an allowlist error is one line");
    return 0;
  }
  const std::string written = allowlist->to_json();
  auto reread = Allowlist::parse(written);
  require(reread.has_value(), "a written allowlist reads");
  require(*reread == *allowlist, "a written allowlist reads as the same allowlist");
  require(reread->to_json() == written, "writing is stable");
  return 0;
}
