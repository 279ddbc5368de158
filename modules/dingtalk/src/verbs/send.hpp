#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// `send <to> "<text>"`: posts the text as the robot to a staff id, or to a group when <to>
// begins with "cid"; the first message to a conversation within 24 hours carries the AI
// disclosure. An accepted message is recorded in the ledger and the journal.
VerbResult send(const Args& args);

}  // namespace corvel_dingtalk
