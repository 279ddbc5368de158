#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// `version` (also `--version`): "corvel-dingtalk {version}", then the OpenSSL and SQLite the
// process runs with, each on its own line. Further arguments are ignored.
VerbResult version(const Args& args);

}  // namespace corvel_dingtalk
