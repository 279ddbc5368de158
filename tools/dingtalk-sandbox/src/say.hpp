#pragma once

// `dingtalk-sandbox say`: a staff member writes to the robot. Through the control interface of a
// running sandbox it pushes one robot text message to the connected stream client and waits for
// that client to acknowledge it, so a script can go on knowing the message was taken.

#include <string>
#include <string_view>
#include <vector>

namespace dingtalk_sandbox {

// The usage text of `say`: a usage line, then what it does.
extern const std::string_view SAY_USAGE;

// `args` are the arguments after "say". Gives the exit status: 0 when acknowledged (the message's
// msgId is then the one line on standard output), 1 when no stream client took it, none
// acknowledged it within 10 s or the sandbox could not be reached, 2 for bad arguments. Every
// error is one line on standard error (a usage error is followed by the usage line).
int say(const std::vector<std::string>& args);

}  // namespace dingtalk_sandbox
