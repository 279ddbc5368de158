#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// `inbox [--json] [--peek] [--all-roles] [--wait [SECONDS]]`: hands out, once, the received messages past the
// dispatch cursor, labelled with their sender's role, permissions and banner. Owners and trusted
// senders only, unless --all-roles; senders not on the allowlist never. Every row read is handed
// out (the cursor moves past it) whether emitted or not; --peek moves nothing.
//
// Claiming is one write transaction: cursor, rows, output and the cursor's advance, so runs that
// overlap serialise on the journal's lock and never hand out a row twice; the cursor commits only
// after the lines reached standard output.
//
// With --wait, a run that would print nothing sleeps until the journal changes and tries again,
// for at most SECONDS (60 by default, 86,400 at most); SIGINT and SIGTERM end the wait with exit
// status 0 and nothing claimed.
VerbResult inbox_verb(const Args& args);

}  // namespace corvel_dingtalk
