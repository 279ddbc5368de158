#pragma once

#include <string>

namespace corvel_dingtalk_test {

// What the program says when a credential is missing.
inline const std::string MISSING_ID =
    "no credential — set DINGTALK_CLIENT_ID or store `dingtalk-client-id` (from your app on open-dev.dingtalk.com)";
inline const std::string MISSING_SECRET =
    "no credential — set DINGTALK_CLIENT_SECRET or store `dingtalk-client-secret` (from your app on "
    "open-dev.dingtalk.com)";

}  // namespace corvel_dingtalk_test
