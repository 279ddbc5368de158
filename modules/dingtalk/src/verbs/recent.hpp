#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// `recent [N] [--all] [--allowed] [--json]`: the newest N journal messages (20 by default), oldest
// first, as text lines or JSON lines. Reads only: a missing journal is an error, never created.
VerbResult recent(const Args& args);

}  // namespace corvel_dingtalk
