#pragma once

// The markdown an AI card shows for an agent's answer. The card's markdown is a subset that
// renders headings, lists, quotes, tables, emphasis, links and fenced code as an agent writes
// them; what it does differently is converted here:
//   - a single line break inside a paragraph would join the two lines into one: it becomes a hard
//     break ("  " before the line feed). Lines that are blank, headings, table rows or rules, lines that
//     already end in a hard break, and lines followed by the start of another block (a heading,
//     list item, quote, table row, fence or rule) are left as they are; so is fenced code;
//   - a fenced code block still open at the end (an answer being written) is closed, so the card
//     shows it as code while it grows instead of rendering the code as markdown;
//   - CR LF line endings become LF.
// Everything else is kept byte for byte, so a text that needs none of the above is shown exactly.

#include <string>
#include <string_view>

namespace comms_adapter::dingtalk {

std::string card_markdown(std::string_view text);

}  // namespace comms_adapter::dingtalk
