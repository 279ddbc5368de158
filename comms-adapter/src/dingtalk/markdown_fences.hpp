#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// The fenced code blocks of a markdown text, by CommonMark's rules for blocks that start a line:
// a line of at least three backticks or tildes, indented by at most three spaces (a backtick
// fence's info string holds no backtick), opens a block; a line of the same character, at least
// as long, indented by at most three spaces and followed by nothing but spaces, closes it. A block
// left open runs to the end of the text. Blocks inside list items or quotes are not looked for.
namespace comms_adapter::dingtalk {

struct FencedBlock {
  std::string_view opening;  // the opening line as written (info string included, no line break)
  std::size_t opening_end;   // where the opening line ends
  std::size_t closing_end;   // where the closing line ends; npos when the block is never closed
  std::string_view fence;    // the fence's run of backticks or tildes: the shortest closing line
};

// The blocks of `text`, in order. Positions are offsets into `text`, which the views borrow.
std::vector<FencedBlock> fenced_blocks(std::string_view text);

}  // namespace comms_adapter::dingtalk
