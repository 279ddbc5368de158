#include <algorithm>
#include <array>
#include <cctype>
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
         std::string_view("/._-+@:,=").find(c) != std::string_view::npos;
}

bool control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// `text` as one word of an Environment= line: double-quoted when it holds anything but plain
// characters, with C escapes for what quoting alone cannot carry, and "%" escaped from specifier
// expansion ("$" means nothing there).
std::string environment_word(std::string_view text) {
  std::string escaped;
  bool quote = false;
  for (char c : text) {
    if (c == '%') {
      escaped += "%%";
    } else if (c == '\\' || c == '"') {
      quote = true;
      escaped += {'\\', c};
    } else if (control(c)) {
      quote = true;
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      escaped += hex;
    } else {
      quote = quote || (static_cast<unsigned char>(c) < 0x80 && !plain(c));
      escaped += c;
    }
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

std::string environment_lines(std::span<const Variable> environment) {
  std::string lines;
  for (const Variable& variable : environment) {
    lines += "Environment=" + environment_word(variable.name + "=" + variable.value) + "\n";
  }
  return lines;
}

// The logical lines of a unit file: a line that ends in a backslash goes on in the next one.
std::vector<std::string> logical_lines(std::string_view unit) {
  std::vector<std::string> lines;
  std::string line;
  while (!unit.empty()) {
    const auto newline = unit.find('\n');
    std::string_view physical = unit.substr(0, newline);
    unit = newline == std::string_view::npos ? std::string_view() : unit.substr(newline + 1);
    if (physical.ends_with('\\')) {
      line.append(physical.substr(0, physical.size() - 1)) += ' ';
      continue;
    }
    lines.push_back(line.append(physical));
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// One escape after a backslash, as systemd's C unescaping reads it; `at` is past the backslash.
std::string unescaped_at(std::string_view text, std::size_t& at) {
  const char c = text[at++];
  switch (c) {
    case 'n': return "\n";
    case 't': return "\t";
    case 'r': return "\r";
    case 'a': return "\a";
    case 'b': return "\b";
    case 'f': return "\f";
    case 'v': return "\v";
    case 's': return " ";
    case 'x':
      if (at + 2 <= text.size() && std::isxdigit(static_cast<unsigned char>(text[at])) &&
          std::isxdigit(static_cast<unsigned char>(text[at + 1]))) {
        const char byte = static_cast<char>(std::stoi(std::string(text.substr(at, 2)), nullptr, 16));
        at += 2;
        return std::string(1, byte);
      }
      return "x";
    default: return std::string(1, c);
  }
}

// The words of a setting's value as systemd splits them: white space between words, single or
// double quotes anywhere in a word, backslash escapes in and out of quotes, "%%" for "%". A word
// whose quote is never closed ends the value, as systemd gives up on it.
std::vector<std::string> setting_words(std::string_view value) {
  std::vector<std::string> words;
  std::size_t at = 0;
  for (;;) {
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    if (at >= value.size()) return words;
    std::string word;
    char quote = 0;
    while (at < value.size() && (quote != 0 || (value[at] != ' ' && value[at] != '\t'))) {
      const char c = value[at++];
      if (c == '\\' && at < value.size()) {
        word += unescaped_at(value, at);
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      } else if (c == '%' && at < value.size() && value[at] == '%') {
        word += value[at++];
      } else {
        word += c;
      }
    }
    if (quote != 0) return words;
    words.push_back(std::move(word));
  }
}

}  // namespace

std::string listen_service_stem(int instance, std::string_view robot) {
  std::string stem = robot.empty() ? "corvel-dingtalk-listen" : "corvel-dingtalk-" + std::string(robot) + "-listen";
  return instance == 1 ? stem : stem + "-" + std::to_string(instance);
}

std::string systemd_unit_name(int instance, std::string_view robot) {
  return listen_service_stem(instance, robot) + ".service";
}

std::string systemd_unit(std::string_view program, std::span<const Variable> environment, int instance,
                         std::string_view robot) {
  const std::array<std::pair<std::string_view, std::string>, 4> values{{
      {"@STEM@", listen_service_stem(instance, robot)},
      {"@PROGRAM@", std::string(program)},
      {"@ENVIRONMENT@", environment_lines(environment)},
      {"@STOP_TIMEOUT@", std::to_string(SERVICE_STOP_TIMEOUT.count())},
  }};
  return fill(UNIT, values);
}

std::expected<std::string, std::string> systemd_program(std::string_view path) {
  // systemd refuses an executable whose name holds a quote, a backslash or a control character,
  // and reads "$" there literally (only the arguments are expanded).
  if (!one_line_of_text(path)) {
    return std::unexpected(std::string(UNCARRIED_PROGRAM_PATH));
  }
  if (path.find_first_of("\"'\\") != std::string_view::npos) {
    return std::unexpected("this program's path (" + std::string(path) +
                           ") holds a quote or a backslash, which systemd refuses in the program a unit runs — "
                           "install corvel-dingtalk under another directory");
  }
  std::string escaped;
  for (char c : path) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  const bool quote =
      std::ranges::any_of(path, [](char c) { return c != '%' && static_cast<unsigned char>(c) < 0x80 && !plain(c); });
  return quote ? "\"" + escaped + "\"" : escaped;
}

std::vector<Variable> systemd_unit_environment(std::string_view unit) {
  std::vector<Variable> environment;
  for (const std::string& line : logical_lines(unit)) {
    const std::string_view text = trimmed(line);
    if (text.empty() || text.front() == '#' || text.front() == ';') continue;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || trimmed(text.substr(0, equals)) != "Environment") continue;
    for (const std::string& word : setting_words(trimmed(text.substr(equals + 1)))) {
      const auto split = word.find('=');
      if (split == std::string::npos || split == 0) continue;
      environment.push_back({word.substr(0, split), word.substr(split + 1)});
    }
  }
  return environment;
}

}  // namespace corvel_dingtalk::service
