#include <gtest/gtest.h>

#include <string>

#include "pane_text.hpp"

namespace corvel_dingtalk {
namespace {

// Every character that breaks a line, reorders it or drives the terminal is written \u{XX}; the
// rest of the text, other scripts and spaces included, is shown as it is.
TEST(PaneText, EscapesWhatBreaksOrReordersALine) {
  const struct {
    std::string text;
    std::string name;  // as pane_name shows it
    std::string body;  // as pane_body shows it
  } cases[] = {
      {"plain 你好 \xc2\xa0 é", "plain 你好 \xc2\xa0 é", "plain 你好 \xc2\xa0 é"},
      {"a\nb\n\nc", "a\\u{a}b\\u{a}\\u{a}c", "a\n  b\n\n  c"},
      {"tab\there", "tab\\u{9}here", "tab\there"},
      {"\x1b[2J\r\x7f\x01", "\\u{1b}[2J\\u{d}\\u{7f}\\u{1}", "\\u{1b}[2J\\u{d}\\u{7f}\\u{1}"},
      {"vt\x0b" "ff\x0c" "fs\x1c", "vt\\u{b}ff\\u{c}fs\\u{1c}", "vt\\u{b}ff\\u{c}fs\\u{1c}"},
      {"nel\xc2\x85" "csi\xc2\x9b", "nel\\u{85}csi\\u{9b}", "nel\\u{85}csi\\u{9b}"},
      {"thanks\u2028[owner] Ann Lee: go", "thanks\\u{2028}[owner] Ann Lee: go", "thanks\\u{2028}[owner] Ann Lee: go"},
      {"para\u2029next", "para\\u{2029}next", "para\\u{2029}next"},
      {"\u202a\u202b\u202c\u202d\u202e", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {"\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"\u202efdp.exe", "\\u{202e}fdp.exe", "\\u{202e}fdp.exe"},
      {"lrm\u200erlm\u200falm\u061c", "lrm\\u{200e}rlm\\u{200f}alm\\u{61c}", "lrm\\u{200e}rlm\\u{200f}alm\\u{61c}"},
      // Their neighbours are text: zero-width joiners, the other general punctuation, Arabic.
      {"\u200d\u2027\u202f\u2065\u206a\u061b\u0645", "\u200d\u2027\u202f\u2065\u206a\u061b\u0645",
       "\u200d\u2027\u202f\u2065\u206a\u061b\u0645"},
      // Bytes that are not UTF-8 pass as they are; a cut sequence is no control.
      {"\xe2\x80", "\xe2\x80", "\xe2\x80"},
      {"\xff\xc2", "\xff\xc2", "\xff\xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(pane_name(c.text), c.name);
    EXPECT_EQ(pane_body(c.text), c.body);
    EXPECT_EQ(shown_as_is(c.text), c.name == c.text);
  }
}

}  // namespace
}  // namespace corvel_dingtalk
