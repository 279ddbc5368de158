/*
 * Collects the fenced blocks in one pass over the lines. fence_line tells whether a line could be
 * a fence at all; fenced_blocks then starts a block with it or, while one is open, asks closes
 * whether it ends that block. A fence line that does not close the open block is part of its
 * content, so blocks do not nest.
 */
#include "markdown_fences.hpp"

#include <algorithm>
#include <optional>

namespace comms_adapter::dingtalk {
namespace {

struct FenceLine {
  std::size_t indent;
  std::string_view fence;  // the run of backticks or tildes
  std::string_view rest;   // what follows the run
};

std::optional<FenceLine> fence_line(std::string_view line) {
  // Lines are cut at '\n' only, so a CRLF text leaves a '\r' here; kept, it would count as text
  // after the run and no fence would close.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t indent = line.find_first_not_of(' ');
  if (indent == std::string_view::npos || indent > 3) return std::nullopt;
  const char mark = line[indent];
  if (mark != '`' && mark != '~') return std::nullopt;
  // The search gives npos when the run reaches the end of the line; min turns that into the line's
  // length.
  const std::size_t run_end = std::min(line.find_first_not_of(mark, indent), line.size());
  if (run_end - indent < 3) return std::nullopt;
  const std::string_view rest = line.substr(run_end);
  // An info string with a backtick would make the line an inline code span instead.
  if (mark == '`' && rest.find('`') != std::string_view::npos) return std::nullopt;
  return FenceLine{indent, line.substr(indent, run_end - indent), rest};
}

bool closes(const FenceLine& line, std::string_view fence) {
  return line.fence.front() == fence.front() && line.fence.size() >= fence.size() &&
         line.rest.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

std::vector<FencedBlock> fenced_blocks(std::string_view text) {
  std::vector<FencedBlock> blocks;
  bool open = false;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t line_break = text.find('\n', start);
    const std::size_t end = line_break == std::string_view::npos ? text.size() : line_break;
    const std::string_view line = text.substr(start, end - start);
    if (auto fence = fence_line(line)) {
      if (!open) {
        // closing_end stays npos unless a later line closes the block.
        blocks.push_back({line, end, std::string_view::npos, fence->fence});
        open = true;
      } else if (closes(*fence, blocks.back().fence)) {
        blocks.back().closing_end = end;
        open = false;
      }
    }
    if (line_break == std::string_view::npos) break;
    start = line_break + 1;
  }
  return blocks;
}

}  // namespace comms_adapter::dingtalk
