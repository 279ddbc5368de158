#include "pane_text.hpp"

#include <cstddef>

namespace corvel_dingtalk {
namespace {

constexpr std::string_view CONTINUATION_INDENT = "  ";

// The length of the control character at `at`, 0 for anything else: C0 and DEL are one byte, the
// C1 controls (U+0080 to U+009F, which some terminals obey too) two in UTF-8, C2 80 to C2 9F.
std::size_t control_length(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7f) return 1;
  if (byte != 0xc2 || at + 1 == text.size()) return 0;
  const auto next = static_cast<unsigned char>(text[at + 1]);
  return next >= 0x80 && next <= 0x9f ? 2 : 0;
}

// "\u{1b}" for ESC; the code of a C1 control is its second byte.
std::string escaped(unsigned char code) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text = "\\u{";
  if (code >= 0x10) text += HEX[code >> 4];
  text += HEX[code & 0xf];
  return text + "}";
}

enum class LineFeeds { Escaped, Continue };

std::string pane_text(std::string_view text, LineFeeds line_feeds) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t control = control_length(text, at);
    const char c = text[at];
    if (control == 0 || (line_feeds == LineFeeds::Continue && c == '\t')) {
      shown += c;
    } else if (line_feeds == LineFeeds::Continue && c == '\n') {
      shown += c;
      if (at + 1 < text.size() && text[at + 1] != '\n') shown += CONTINUATION_INDENT;
    } else {
      shown += escaped(static_cast<unsigned char>(text[at + control - 1]));
    }
    at += control == 0 ? 1 : control;
  }
  return shown;
}

}  // namespace

std::string pane_name(std::string_view name) { return pane_text(name, LineFeeds::Escaped); }

std::string pane_body(std::string_view body) { return pane_text(body, LineFeeds::Continue); }

}  // namespace corvel_dingtalk
