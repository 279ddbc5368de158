#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

#include <optional>

// Dispatches on the first argument: usage, description, or a verb given the rest.
VerbResult run(const Args& args);

// The answers that are fixed texts (usage, `--describe`, `--version`), or nothing for the rest:
// these need neither the logger nor the secrets file, so a caller can give them before setting up.
std::optional<VerbResult> fixed_text(const Args& args);

}  // namespace corvel_dingtalk
