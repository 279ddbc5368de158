#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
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
  <string>@LABEL@</string>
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
@ENVIRONMENT@  </dict>
  <key>RunAtLoad</key>
  <true/>
  <key>KeepAlive</key>
  <true/>
  <key>ThrottleInterval</key>
  <integer>5</integer>
  <key>ExitTimeOut</key>
  <integer>@STOP_TIMEOUT@</integer>
  <key>StandardErrorPath</key>
  <string>@HOME@/Library/Logs/@LOG@</string>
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

std::string xml_unescaped(std::string_view text) {
  constexpr std::array<std::pair<std::string_view, char>, 5> ENTITIES{
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};
  std::string unescaped;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto entity = std::ranges::find_if(ENTITIES, [&](const auto& e) { return text.substr(i).starts_with(e.first); });
    if (entity == ENTITIES.end()) {
      unescaped += text[i];
    } else {
      unescaped += entity->second;
      i += entity->first.size() - 1;
    }
  }
  return unescaped;
}

// The text of the next `<{tag}>…</{tag}>` in `text` from `from`, with `from` moved past it.
std::optional<std::string_view> next_element(std::string_view text, std::string_view tag, std::size_t& from) {
  std::string open("<"), close("</");
  open.append(tag) += '>';
  close.append(tag) += '>';
  const auto start = text.find(open, from);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = text.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  from = end + close.size();
  return text.substr(start + open.size(), end - start - open.size());
}

}  // namespace

std::string launchd_label(int instance, std::string_view robot) {
  std::string label = robot.empty() ? std::string(LAUNCHD_LABEL) : "com.corvel.dingtalk." + std::string(robot) + ".listen";
  return instance == 1 ? label : label + "." + std::to_string(instance);
}

std::string launchd_plist(std::string_view program, std::string_view home, std::span<const Variable> environment,
                          int instance, std::string_view robot) {
  std::string variables;
  for (const Variable& variable : environment) {
    variables += "    <key>" + xml_text(variable.name) + "</key>\n    <string>" + xml_text(variable.value) + "</string>\n";
  }
  const std::array<std::pair<std::string_view, std::string>, 6> values{{
      {"@LABEL@", launchd_label(instance, robot)},
      {"@LOG@", listen_service_stem(instance, robot) + ".log"},
      {"@PROGRAM@", xml_text(program)},
      {"@HOME@", xml_text(home)},
      {"@ENVIRONMENT@", variables},
      {"@STOP_TIMEOUT@", std::to_string(SERVICE_STOP_TIMEOUT.count())},
  }};
  return fill(PLIST, values);
}

std::vector<Variable> launchd_plist_environment(std::string_view plist) {
  std::vector<Variable> environment;
  const auto section = plist.find("<key>EnvironmentVariables</key>");
  if (section == std::string_view::npos) return environment;
  const auto end = plist.find("</dict>", section);
  const std::string_view dict = plist.substr(section, end == std::string_view::npos ? end : end - section);
  std::size_t at = 0;
  while (auto key = next_element(dict, "key", at)) {
    if (*key == "EnvironmentVariables") continue;
    auto value = next_element(dict, "string", at);
    if (!value) break;
    environment.push_back({xml_unescaped(*key), xml_unescaped(*value)});
  }
  return environment;
}

}  // namespace corvel_dingtalk::service
