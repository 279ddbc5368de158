#pragma once

#include <string>
#include <string_view>

// What the text lines of `inbox`, `recent` and `listen`'s echo show of a sender's words, and how
// `fetch` shows the names of the files it wrote. The lines go into agents' panes and people's
// terminals, and each starts with the program's own mark ("[owner] ", "← "), so nothing a sender
// writes may start a line of its own, reorder the line it is on, or drive the terminal. Such a
// character is written \u{XX} (its code in lower-case hex, as `allow` quotes ids); JSON output
// keeps the text as it is. The characters so written are:
// - the C0 controls and DEL, and the C1 controls (U+0080 to U+009F, NEL among them), which
//   terminals obey;
// - the line and paragraph separators U+2028 and U+2029, which readers that split lines as
//   Unicode does (editors, many terminals, Python's splitlines) take as line ends;
// - Unicode's bidirectional controls (its Bidi_Control property: U+061C, U+200E, U+200F, U+202A
//   to U+202E, U+2066 to U+2069), which reorder what follows them on the line, so that
//   "\u202Efdp.exe" reads as "exe.pdf".
namespace corvel_dingtalk {

// A name on its record's line, or a file's name: every such character escaped, line feed and
// tab too.
std::string pane_name(std::string_view name);

// A message's text: a line feed starts a continuation line indented by two spaces (an empty line
// stays empty), a tab stays, every other such character is escaped. A single line without them
// is shown as it is.
std::string pane_body(std::string_view body);

// True when pane_name shows `text` unchanged: it holds none of the characters above.
bool shown_as_is(std::string_view text);

}  // namespace corvel_dingtalk
