#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// `status [--json]`: are the credentials present (and where from), does DingTalk accept them,
// and who may command the fleet. Exit status 0 when the robot is ready, 1 when not. Values of
// credentials are never shown, only their source and length.
VerbResult status(const Args& args);

}  // namespace corvel_dingtalk
