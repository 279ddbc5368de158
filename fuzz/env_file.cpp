// The fleet's secrets env file: every pair it gives must be one a process environment can hold.

#include "corvel_core/config/secrets.hpp"
#include "fuzz_input.hpp"

using corvel_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& [name, value] : corvel_core::config::secrets::parse_env_file(corvel_fuzz::as_text(data, size))) {
    require(!name.empty(), "a variable has a name");
    require(name.find_first_of(std::string_view("=\0", 2)) == std::string::npos, "a name holds no '=' and no NUL");
    require(value.find('\0') == std::string::npos, "a value holds no NUL");
  }
  return 0;
}
