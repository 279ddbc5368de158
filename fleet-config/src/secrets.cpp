/*
 * Loads variables from an env file into the process environment. apply_to_process_env asks load
 * for the path of that file; load reads the JSON found at config_path and passes it to parse. The
 * env file's text then goes through parse_env_file, and its pairs are set one by one. A
 * configuration or env file that is missing, unreadable or not UTF-8 ends the work without an
 * error. config_path and parse read the environment at the time of the call, so HOME and
 * CORVEL_HOME must be in place by then.
 */
#include "corvel_core/config/secrets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "corvel_core/config/home.hpp"
#include "corvel_core/text.hpp"

namespace corvel_core::config::secrets {

namespace {

// The whole file, or none when it cannot be opened or read (a directory cannot be read).
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came, so the same read is tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Whole UTF-8 text of a file; none when unreadable or not UTF-8.
std::optional<std::string> read_utf8(const std::filesystem::path& path) {
  auto content = read_whole(path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return content;
}

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!is_key_char(c)) return false;
  }
  return true;
}

// `text` without Unicode whitespace at its start.
std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return trimmed;
  // trim returns a view into the same buffer, so the pointer difference counts the leading bytes
  // removed: two spaces before K give 2.
  const auto offset = static_cast<std::size_t>(trimmed.data() - text.data());
  return text.substr(offset);
}

}  // namespace

std::optional<std::filesystem::path> config_path() {
  if (const char* explicit_path = std::getenv("CORVEL_SECRETS_CONFIG");
      explicit_path != nullptr && *explicit_path != '\0') {
    return std::filesystem::path(explicit_path);
  }
  // The init variant still gives a path when HOME has no .corvel; load then finds no file there
  // and returns none.
  auto base = config::home_base_for_init();
  if (!base) return std::nullopt;
  return *base / "config" / "secrets.json";
}

std::optional<std::filesystem::path> load() {
  const auto path = config_path();
  if (!path) return std::nullopt;
  const auto content = read_utf8(*path);
  if (!content) return std::nullopt;
  return parse(*content);
}

std::optional<std::filesystem::path> parse(std::string_view config_text) {
  nlohmann::ordered_json document;
  try {
    // With exceptions off, bad JSON comes back as a discarded value, which the test below turns
    // away.
    document = nlohmann::ordered_json::parse(config_text, nullptr, /*allow_exceptions=*/false);
  } catch (...) {
    return std::nullopt;  // nothing here reports an error
  }
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto found = document.find("env_file");
  if (found == document.end() || !found->is_string()) return std::nullopt;
  const std::string& raw = found->get_ref<const std::string&>();
  const std::string_view value = text::trim(raw);
  if (value.empty()) return std::nullopt;
  // Only a leading ~/ is expanded: ~ alone and ~bob/x stay literal, as does ~/x when HOME is
  // unset.
  if (value.starts_with("~/")) {
    if (const char* home = std::getenv("HOME"); home != nullptr) {
      // Joining an absolute rest replaces HOME, as path joining does.
      return std::filesystem::path(home) / std::filesystem::path(value.substr(2));
    }
  }
  return std::filesystem::path(value);
}

std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> result;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    // The prefix needs a plain space. After a tab, export stays in the key and the key check drops
    // the line.
    if (line.starts_with("export ")) line = trim_start(line.substr(7));

    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, equals));
    if (!is_valid_key(key)) continue;
    // The value starts right after the first =, so A=b=c gives b=c. Spaces after = are kept, while
    // those at the end went with the trim of the line.
    const std::string_view value = line.substr(equals + 1);
    if (value.find('\0') != std::string_view::npos) continue;  // no environment can carry it
    result.emplace_back(std::string(key), std::string(value));
  }
  return result;
}

void apply_to_process_env() {
  const auto env_file = load();
  if (!env_file) return;
  const auto content = read_utf8(*env_file);
  if (!content) return;
  // When a key occurs twice, the first pair sets the variable and the second then finds it
  // present, so the first one wins.
  for (const auto& [key, value] : parse_env_file(*content)) {
    if (std::getenv(key.c_str()) != nullptr) continue;  // the environment wins, empty or not
    ::setenv(key.c_str(), value.c_str(), 0);
  }
}

}  // namespace corvel_core::config::secrets
