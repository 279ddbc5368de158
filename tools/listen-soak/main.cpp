// listen-soak: runs `corvel-dingtalk listen` for a long while against the sandbox, under steady
// traffic and injected faults, as the service manager would run it, then checks that every
// message acknowledged to DingTalk is in the journal exactly once and that the processes did not
// grow. See README.md.

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "options.hpp"
#include "report.hpp"
#include "soak.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto options = listen_soak::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "listen-soak: %s\n%s\n", options.error().c_str(), listen_soak::USAGE);
    return 2;
  }
  std::printf("seed: %llu\n", static_cast<unsigned long long>(options->seed));
  std::printf("replay: listen-soak --seconds %u --rate %g --seed %llu\n", options->seconds, options->rate,
              static_cast<unsigned long long>(options->seed));
  std::fflush(stdout);
  try {
    listen_soak::Soak soak(*options);
    return listen_soak::print_report(soak.run()) ? 0 : 1;
  } catch (const std::exception& error) {
    std::printf("problem: %s\nresult: FAIL\n", error.what());
    return 1;
  }
}
