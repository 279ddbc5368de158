#include "pane_text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace corvel_dingtalk {
namespace {

constexpr std::string_view CONTINUATION_INDENT = "  ";

// The characters beyond the C0 and C1 controls that are shown escaped (pane_text.hpp says why).
constexpr std::array<char32_t, 14> LINE_BREAKING_OR_REORDERING{
    0x061c,                                  // ARABIC LETTER MARK
    0x200e, 0x200f,                          // LEFT-TO-RIGHT and RIGHT-TO-LEFT MARK
    0x2028, 0x2029,                          // LINE and PARAGRAPH SEPARATOR
    0x202a, 0x202b, 0x202c, 0x202d, 0x202e,  // the embeddings and overrides, and their end
    0x2066, 0x2067, 0x2068, 0x2069,          // the isolates, and their end
};

struct Escape {
  std::size_t length;  // in bytes
  char32_t code;
};

bool continues(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80;
}

// The character at `at`, when it is one that is shown escaped: C0 and DEL are one byte, the C1
// controls two in UTF-8 (C2 80 to C2 9F), the others two or three. Anything else, and bytes
// that are not UTF-8, give length 0.
Escape escape_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7f) return {1, byte};
  char32_t code = 0;
  std::size_t length = 0;
  if ((byte & 0xe0) == 0xc0 && continues(text, at + 1)) {
    code = (byte & 0x1fu) << 6 | (static_cast<unsigned char>(text[at + 1]) & 0x3fu);
    length = 2;
  } else if ((byte & 0xf0) == 0xe0 && continues(text, at + 1) && continues(text, at + 2)) {
    code = (byte & 0x0fu) << 12 | (static_cast<unsigned char>(text[at + 1]) & 0x3fu) << 6 |
           (static_cast<unsigned char>(text[at + 2]) & 0x3fu);
    length = 3;
  }
  const bool c1 = length == 2 && code >= 0x80 && code <= 0x9f;
  if (c1 || std::ranges::find(LINE_BREAKING_OR_REORDERING, code) != LINE_BREAKING_OR_REORDERING.end()) {
    return {length, code};
  }
  return {0, 0};
}

// "\u{1b}" for ESC, "\u{2028}" for LINE SEPARATOR.
std::string escaped(char32_t code) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), HEX[code & 0xf]);
    code >>= 4;
  } while (code != 0);
  return "\\u{" + digits + "}";
}

enum class LineFeeds { Escaped, Continue };

std::string pane_text(std::string_view text, LineFeeds line_feeds) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Escape escape = escape_at(text, at);
    const char c = text[at];
    if (escape.length == 0 || (line_feeds == LineFeeds::Continue && c == '\t')) {
      shown += c;
    } else if (line_feeds == LineFeeds::Continue && c == '\n') {
      shown += c;
      if (at + 1 < text.size() && text[at + 1] != '\n') shown += CONTINUATION_INDENT;
    } else {
      shown += escaped(escape.code);
    }
    at += escape.length == 0 ? 1 : escape.length;
  }
  return shown;
}

}  // namespace

std::string pane_name(std::string_view name) { return pane_text(name, LineFeeds::Escaped); }

std::string pane_body(std::string_view body) { return pane_text(body, LineFeeds::Continue); }

bool shown_as_is(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (escape_at(text, at).length != 0) return false;
  }
  return true;
}

}  // namespace corvel_dingtalk
