#pragma once

#include <span>
#include <string_view>

namespace comms_adapter::dingtalk {

// The publicly trusted web roots the build embedded, one PEM certificate per entry. The program
// checks servers against these (plus CORVEL_DINGTALK_CA_FILE), never against the host's store.
std::span<const std::string_view> compiled_trust_roots();

}  // namespace comms_adapter::dingtalk
