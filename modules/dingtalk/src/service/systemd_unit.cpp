#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

#include "service/unit_files.hpp"
#include "template_text.hpp"

namespace corvel_dingtalk::service {
namespace {

constexpr std::string_view UNIT = R"(# systemd user unit: `corvel-dingtalk listen` as a service, restarted whenever it ends.
# listen ends by design when a stream session fails (so it is restarted with a fresh session)
# and exits 0 on SIGTERM after storing everything DingTalk already delivered.
# `corvel-dingtalk service install` writes this file and starts it; `service status` shows it;
# journalctl --user -u corvel-dingtalk-listen -f follows its log.
[Unit]
Description=corvel-dingtalk: record every DingTalk message the fleet's robot receives
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
ExecStart=@PROGRAM@ listen --quiet
Restart=always
RestartSec=5
# Credentials come from the fleet's secrets env file (config/secrets.json) or the secrets
# command; never put them in this file.
Environment=CORVEL_DINGTALK_LOG=info
KillSignal=SIGTERM
TimeoutStopSec=15

[Install]
WantedBy=default.target
)";

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-+@:,").find(c) != std::string_view::npos;
}

}  // namespace

std::string systemd_unit(std::string_view program) {
  const std::array<std::pair<std::string_view, std::string>, 1> values{{{"@PROGRAM@", std::string(program)}}};
  return fill(UNIT, values);
}

std::string systemd_program(std::string_view path) {
  bool quote = false;
  std::string escaped;
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '%') {
      escaped += "%%";
    } else if (c == '$') {
      escaped += "$$";
    } else if (c == '\\' || c == '"') {
      quote = true;
      escaped += {'\\', c};
    } else if (byte < 0x20 || byte == 0x7f) {
      quote = true;
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      escaped += hex;
    } else {
      quote = quote || (byte < 0x80 && !plain(c));
      escaped += c;
    }
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

}  // namespace corvel_dingtalk::service
