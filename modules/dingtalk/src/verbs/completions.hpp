#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// `completions bash|zsh|fish`: prints the shell's completion script.
// `completions --ids staff|messages|sent` (called by those scripts while the user types): the
// staff ids of the allowlist, or the ids of the newest received messages, or of the robot's own
// newest sends as `send` printed them, one per line. It prints
// nothing else and fails silently, with status 0, so a broken file never disturbs the shell.
VerbResult completions(const Args& args);

}  // namespace corvel_dingtalk
