#pragma once

#include "verb.hpp"

// `ask <to> "<question>" --choice A --choice B … [--from STAFF …] [--wait SECONDS] [--json]`:
// delivers a question card with a button per choice, prints "accepted {card id}", then waits for
// the first tap of someone allowed to answer (a listener journals it) and prints the choice.
// `ask --result {card id} [--json]` prints the decision of an earlier question.
namespace corvel_dingtalk {

VerbResult ask(const Args& args);

}  // namespace corvel_dingtalk
