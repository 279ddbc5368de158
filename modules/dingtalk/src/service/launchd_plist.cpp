#include <array>
#include <string_view>
#include <utility>

#include "service/unit_files.hpp"
#include "template_text.hpp"

namespace corvel_dingtalk::service {
namespace {

constexpr std::string_view PLIST = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<!--
  launchd agent: `corvel-dingtalk listen` as a service, restarted whenever it ends (listen ends by
  design when a stream session fails, and exits 0 on SIGTERM after storing what it has).
  `corvel-dingtalk service install` writes this file and bootstraps it; `service status` shows it.
  Credentials come from the fleet's secrets env file or the secrets command, never from here.
-->
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>com.corvel.dingtalk.listen</string>
  <key>ProgramArguments</key>
  <array>
    <string>@PROGRAM@</string>
    <string>listen</string>
    <string>--quiet</string>
  </array>
  <key>EnvironmentVariables</key>
  <dict>
    <key>HOME</key>
    <string>@HOME@</string>
    <key>CORVEL_DINGTALK_LOG</key>
    <string>info</string>
  </dict>
  <key>RunAtLoad</key>
  <true/>
  <key>KeepAlive</key>
  <true/>
  <key>ThrottleInterval</key>
  <integer>5</integer>
  <key>StandardErrorPath</key>
  <string>@HOME@/Library/Logs/corvel-dingtalk-listen.log</string>
</dict>
</plist>
)";

std::string xml_text(std::string_view value) {
  std::string text;
  for (char c : value) {
    switch (c) {
      case '&': text += "&amp;"; break;
      case '<': text += "&lt;"; break;
      case '>': text += "&gt;"; break;
      case '"': text += "&quot;"; break;
      case '\'': text += "&apos;"; break;
      default: text += c;
    }
  }
  return text;
}

}  // namespace

std::string launchd_plist(std::string_view program, std::string_view home) {
  const std::array<std::pair<std::string_view, std::string>, 2> values{{
      {"@PROGRAM@", xml_text(program)},
      {"@HOME@", xml_text(home)},
  }};
  return fill(PLIST, values);
}

}  // namespace corvel_dingtalk::service
