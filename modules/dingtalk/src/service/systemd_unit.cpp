#include <array>
#include <cstdio>
#include <span>
#include <string>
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
# journalctl --user -u @STEM@ -f follows its log.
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
@ENVIRONMENT@KillSignal=SIGTERM
TimeoutStopSec=@STOP_TIMEOUT@

[Install]
WantedBy=default.target
)";

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-+@:,").find(c) != std::string_view::npos;
}

// ExecStart expands "$" variables; Environment= gives "$" no meaning.
enum class Dollar { expands, literal };

// `text` escaped for a unit file, and whether it needs double quotes to stay one word.
struct Escaped {
  std::string text;
  bool quote = false;
};

Escaped escaped(std::string_view text, Dollar dollar) {
  Escaped result;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '%') {
      result.text += "%%";
    } else if (c == '$' && dollar == Dollar::expands) {
      result.text += "$$";
    } else if (c == '\\' || c == '"') {
      result.quote = true;
      result.text += {'\\', c};
    } else if (byte < 0x20 || byte == 0x7f) {
      result.quote = true;
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      result.text += hex;
    } else {
      result.quote = result.quote || (byte < 0x80 && !plain(c));
      result.text += c;
    }
  }
  return result;
}

std::string word(const Escaped& escaped) { return escaped.quote ? "\"" + escaped.text + "\"" : escaped.text; }

std::string environment_lines(std::span<const Variable> environment) {
  std::string lines;
  for (const Variable& variable : environment) {
    Escaped value = escaped(variable.value, Dollar::literal);
    value.text = variable.name + "=" + value.text;
    lines += "Environment=" + word(value) + "\n";
  }
  return lines;
}

// An Environment= word as escaped() wrote it, back to its text (install refuses control
// characters, so no "\\x" escape is read back).
std::string unescaped(std::string_view word) {
  if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '\\' && i + 1 < word.size()) {
      text += word[++i];
    } else if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') {
      text += word[++i];
    } else {
      text += word[i];
    }
  }
  return text;
}

}  // namespace

std::string listen_service_stem(int instance) {
  std::string stem = "corvel-dingtalk-listen";
  return instance == 1 ? stem : stem + "-" + std::to_string(instance);
}

std::string systemd_unit_name(int instance) { return listen_service_stem(instance) + ".service"; }

std::string systemd_unit(std::string_view program, std::span<const Variable> environment, int instance) {
  const std::array<std::pair<std::string_view, std::string>, 4> values{{
      {"@STEM@", listen_service_stem(instance)},
      {"@PROGRAM@", std::string(program)},
      {"@ENVIRONMENT@", environment_lines(environment)},
      {"@STOP_TIMEOUT@", std::to_string(SERVICE_STOP_TIMEOUT.count())},
  }};
  return fill(UNIT, values);
}

std::string systemd_program(std::string_view path) { return word(escaped(path, Dollar::expands)); }

std::vector<Variable> systemd_unit_environment(std::string_view unit) {
  constexpr std::string_view KEY = "Environment=";
  std::vector<Variable> environment;
  while (!unit.empty()) {
    const auto newline = unit.find('\n');
    const std::string_view line = unit.substr(0, newline);
    unit = newline == std::string_view::npos ? std::string_view() : unit.substr(newline + 1);
    if (!line.starts_with(KEY)) continue;
    const std::string assignment = unescaped(line.substr(KEY.size()));
    const auto equals = assignment.find('=');
    if (equals == std::string::npos) continue;
    environment.push_back({assignment.substr(0, equals), assignment.substr(equals + 1)});
  }
  return environment;
}

}  // namespace corvel_dingtalk::service
