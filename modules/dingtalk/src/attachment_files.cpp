#include "attachment_files.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace corvel_dingtalk {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 22> EXTENSIONS{{
    {"image/jpeg", ".jpg"},      {"image/png", ".png"},        {"image/gif", ".gif"},
    {"image/webp", ".webp"},     {"image/bmp", ".bmp"},        {"image/heic", ".heic"},
    {"audio/amr", ".amr"},       {"audio/mpeg", ".mp3"},       {"audio/mp4", ".m4a"},
    {"audio/aac", ".aac"},       {"audio/ogg", ".ogg"},        {"audio/wav", ".wav"},
    {"audio/x-wav", ".wav"},     {"video/mp4", ".mp4"},        {"video/quicktime", ".mov"},
    {"video/webm", ".webm"},     {"application/pdf", ".pdf"},  {"application/zip", ".zip"},
    {"text/plain", ".txt"},      {"text/csv", ".csv"},         {"application/json", ".json"},
    {"application/msword", ".doc"},
}};

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Longer than this, what follows a name's last dot is part of the name, not an extension.
constexpr std::size_t MAX_EXTENSION_BYTES = 32;

// From the last dot on; none when the dot starts the name or too much follows it.
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > MAX_EXTENSION_BYTES) return {};
  return name.substr(dot);
}

// The start of `text` of at most `bytes` bytes, not ending inside a UTF-8 character (one is at
// most four bytes; text that is not UTF-8 is cut where it must).
std::string_view utf8_start(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80; };
  std::size_t cut = bytes;
  for (int back = 0; back < 3 && cut > 0 && continues(cut); ++back) --cut;
  return text.substr(0, continues(cut) ? bytes : cut);
}

// "{name without extension}{suffix}{extension}", the first part cut so the whole fits in one name.
std::string fitted(std::string_view name, std::string_view suffix) {
  const std::string_view extension = extension_of(name);
  const std::string_view stem = name.substr(0, name.size() - extension.size());
  std::string fit(utf8_start(stem, MAX_FILE_NAME_BYTES - suffix.size() - extension.size()));
  return fit.append(suffix).append(extension);
}

}  // namespace

std::string safe_file_name(std::string_view text) {
  std::string name;
  for (const char c : text) {
    if (is_control(static_cast<unsigned char>(c))) continue;
    name += (c == '/' || c == '\\') ? '_' : c;
  }
  name.erase(0, name.find_first_not_of('.'));
  return name.empty() ? "_" : fitted(name, "");
}

std::string numbered_file_name(std::string_view name, std::size_t n) {
  return fitted(name, n == 1 ? std::string() : " (" + std::to_string(n) + ")");
}

std::string_view extension_for(std::string_view content_type) {
  std::string type(content_type.substr(0, content_type.find(';')));
  std::ranges::transform(type, type.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  type.erase(type.find_last_not_of(" \t") + 1);
  type.erase(0, type.find_first_not_of(" \t"));
  const auto found = std::ranges::find(EXTENSIONS, std::string_view(type), &std::pair<std::string_view, std::string_view>::first);
  return found == EXTENSIONS.end() ? std::string_view() : found->second;
}

std::string attachment_file_name(std::string_view kind, const std::optional<std::string>& name, std::size_t n,
                                 std::string_view content_type) {
  if (kind == "file" && name) {
    // Only the last path component of the sender's name counts.
    const std::string_view base = std::string_view(*name).substr(std::string_view(*name).find_last_of("/\\") + 1);
    const std::string safe = safe_file_name(base);
    if (safe != "_") return safe;
  }
  std::string generated(kind);
  generated += '-';
  generated += std::to_string(n);
  generated += extension_for(content_type);
  return generated;
}

}  // namespace corvel_dingtalk
