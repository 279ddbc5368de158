#pragma once

#include <expected>
#include <string>
#include <vector>

namespace corvel_dingtalk {

// Runs `program` with `args` (no shell: each argument reaches it as it is), standard input
// empty, standard error discarded, the environment and working directory inherited, and waits
// for it to exit. Gives its standard output when it exited with status 0, else why not.
std::expected<std::string, std::string> capture_output(const std::string& program,
                                                       const std::vector<std::string>& args);

}  // namespace corvel_dingtalk
