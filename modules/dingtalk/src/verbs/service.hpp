#pragma once

#include "verb.hpp"

namespace corvel_dingtalk {

// `service install|uninstall|status [--dry-run]`: `listen` as a user service of this program's
// own binary: a systemd user unit on Linux, a launchd agent on macOS. install writes the
// definition and starts it, uninstall stops it and removes it, status tells whether it is
// installed and running and shows the variables it sets and its last log lines (status 0 only when
// it runs). The definition carries the configuration and proxy variables set where install runs
// (see service/environment.hpp), never a secret. --dry-run
// prints the file and the commands instead. When the service manager cannot be reached (no user
// systemd in a container, no GUI session for launchd) it refuses and says what to do.
VerbResult service_verb(const Args& args);

}  // namespace corvel_dingtalk
