#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// `import FILE|-`: puts back into the journal the messages that `listen` wrote to standard error
// because it could not store them (one JSON line each). Lines that do not begin with "{" are the
// log's other lines and are passed over; a line that begins with "{" but is not such a message
// stops the run before anything is stored. Idempotent by DingTalk's message id: a message already
// in the journal is counted, not stored twice. Prints "imported {n} message(s), {k} already in
// the journal".
VerbResult import_verb(const Args& args);

}  // namespace corvel_dingtalk
