#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// Dispatches on the first argument: usage, description, or a verb given the rest.
VerbResult run(const Args& args);

}  // namespace corvel_dingtalk
