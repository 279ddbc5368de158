#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// `react <id>`: puts the robot's thinking reaction on the received message <id>, and journals it;
// `react --done <id>` takes back what the robot put on it. Prints "reacted {id}" or "took back
// {id}" (with --json one line {"reacted":id,"reaction":name} or {"taken_back":id}).
VerbResult react(const Args& args);

}  // namespace corvel_dingtalk
