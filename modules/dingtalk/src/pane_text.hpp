#pragma once

#include <string>
#include <string_view>

// What the text lines of `inbox` and `recent` show of a sender's words. The lines go into agents'
// panes and people's terminals, and each starts with the program's own mark ("[owner] ", "← "), so
// nothing a sender writes may start a line of its own or drive the terminal. A control character
// is written \u{XX} (its code in lower-case hex, as `allow` quotes ids); JSON output keeps the text
// as it is.
namespace corvel_dingtalk {

// A name on its record's line: every control character escaped, line feed and tab too.
std::string pane_name(std::string_view name);

// A message's text: a line feed starts a continuation line indented by two spaces (an empty line
// stays empty), a tab stays, every other control character is escaped. A single line without
// control characters is shown as it is.
std::string pane_body(std::string_view body);

}  // namespace corvel_dingtalk
