// The disclosure ledger as found on disk: read, then written and read again to the same ledger.

#include "comms_adapter/disclose.hpp"
#include "fuzz_input.hpp"

using comms_adapter::disclose::Store;
using corvel_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = Store::parse(corvel_fuzz::as_text(data, size));
  if (!store) return 0;
  auto reread = Store::parse(store->to_json());
  require(reread.has_value(), "a written ledger reads");
  require(reread->last == store->last, "a written ledger reads as the same ledger");
  return 0;
}
