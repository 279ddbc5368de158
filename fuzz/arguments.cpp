// A command line: the input split at NUL bytes into arguments, through the rules every verb uses.

#include "args.hpp"
#include "fuzz_input.hpp"

#include <algorithm>

using corvel_fuzz::require;
namespace cli = corvel_dingtalk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvel_fuzz::as_text(data, size);
  cli::Args args;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }

  const cli::Args given = cli::positionals(args);
  require(given.size() <= args.size(), "positionals come from the arguments");
  for (const auto& positional : given) {
    require(std::ranges::find(args, positional) != args.end(), "a positional is one of the arguments");
  }
  for (const std::string_view flag : {"--role", "--name", "--json", "--"}) {
    if (auto value = cli::flag_value(args, flag)) {
      require(cli::has_flag(args, flag), "a flag with a value is present");
    }
  }
  if (auto count = cli::count_argument(args, 20); count && given.empty()) {
    require(*count == 20, "without a positional the count is the default");
  }
  return 0;
}
