#include <csignal>
#include <cstdio>
#include <string>

#include "corvel_core/config/secrets.hpp"
#include "corvel_core/text.hpp"
#include "executable_path.hpp"
#include "logging.hpp"
#include "run.hpp"
#include "standard_output.hpp"

namespace {

using corvel_dingtalk::Args;

// The verbs work on text: an argument that is not UTF-8 is refused before any verb sees it.
std::expected<Args, std::string> text_arguments(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    if (!corvel_core::text::is_valid_utf8(argv[i])) {
      return std::unexpected("argument " + std::to_string(i) + " is not valid UTF-8");
    }
    args.emplace_back(argv[i]);
  }
  return args;
}

int fail(const std::string& error) {
  std::fprintf(stderr, "corvel-dingtalk: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (`| head -1`) makes writes fail with EPIPE instead of killing us
  // halfway through a change.
  std::signal(SIGPIPE, SIG_IGN);
  corvel_dingtalk::note_invocation(argc > 0 ? argv[0] : nullptr);
  auto args = text_arguments(argc, argv);
  if (!args) return fail(args.error());
  // Usage, --describe and --version are answered before anything is set up: a script that asks
  // for them pays for neither the logger nor reading the secrets file.
  auto outcome = corvel_dingtalk::fixed_text(*args);
  if (!outcome) {
    corvel_dingtalk::install_logger();
    corvel_core::config::secrets::apply_to_process_env();
    outcome = corvel_dingtalk::run(*args);
  }
  if (!*outcome) return fail(outcome->error());
  if (auto flushed = corvel_dingtalk::write_standard_output(""); !flushed) return fail(flushed.error());
  return **outcome;
}
