// The fleet's secrets configuration (which env file to load), read from a file a person edits.

#include "corvel_core/config/secrets.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvel_core::config::secrets::parse(corvel_fuzz::as_text(data, size));
  return 0;
}
