#include "comms_adapter/dingtalk/card_markdown.hpp"

#include "markdown_fences.hpp"

#include <algorithm>
#include <vector>

namespace comms_adapter::dingtalk {
namespace {

std::string_view trimmed_start(std::string_view line) {
  const auto first = line.find_first_not_of(" \t");
  return first == std::string_view::npos ? std::string_view() : line.substr(first);
}

bool blank(std::string_view line) { return trimmed_start(line).empty(); }

bool ends_in_hard_break(std::string_view line) { return line.ends_with("  ") || line.ends_with('\\'); }

bool ordered_item(std::string_view line) {
  const auto digits = std::min(line.find_first_not_of("0123456789"), line.size());
  if (digits == 0 || digits > 9) return false;
  const auto rest = line.substr(digits);
  return rest.starts_with(". ") || rest.starts_with(") ");
}

bool rule(std::string_view line) {
  const char mark = line.empty() ? '\0' : line.front();
  if (mark != '-' && mark != '*' && mark != '_') return false;
  return std::ranges::count(line, mark) >= 3 &&
         std::ranges::all_of(line, [mark](char c) { return c == mark || c == ' ' || c == '\t'; });
}

// A line that begins a block of its own, so the line break before it already ends a line.
bool starts_block(std::string_view line) {
  const auto text = trimmed_start(line);
  if (text.empty()) return false;
  const char first = text.front();
  if (first == '#' || first == '>' || first == '|' || text.starts_with("```") || text.starts_with("~~~")) return true;
  if ((first == '-' || first == '*' || first == '+') && (text.size() == 1 || text[1] == ' ')) return true;
  return ordered_item(text) || rule(text);
}

// A line after which a line break never joins anything: a heading, a table row or a rule.
bool ends_block(std::string_view line) {
  const auto text = trimmed_start(line);
  return !text.empty() && (text.front() == '#' || text.front() == '|' || rule(text));
}

bool joins(std::string_view line, std::string_view next) {
  return !blank(line) && !blank(next) && !ends_in_hard_break(line) && !ends_block(line) && !starts_block(next);
}

std::string without_carriage_returns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string card_markdown(std::string_view input) {
  const std::string text = without_carriage_returns(input);
  const std::string_view view = text;
  const std::vector<FencedBlock> blocks = fenced_blocks(view);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t block = 0;
  std::size_t line_start = 0;
  while (line_start < view.size()) {
    const std::size_t end = view.find('\n', line_start);
    if (end == std::string_view::npos) {
      out.append(view.substr(line_start));
      break;
    }
    while (block < blocks.size() && blocks[block].closing_end != std::string_view::npos &&
           blocks[block].closing_end <= line_start) {
      ++block;
    }
    const bool in_code = block < blocks.size() &&
                         line_start >= static_cast<std::size_t>(blocks[block].opening.data() - view.data());
    const std::string_view line = view.substr(line_start, end - line_start);
    const std::size_t next_end = std::min(view.find('\n', end + 1), view.size());
    const std::string_view next = view.substr(end + 1, next_end - (end + 1));
    out.append(line);
    if (!in_code && joins(line, next)) out.append("  ");
    out.push_back('\n');
    line_start = end + 1;
  }
  if (!blocks.empty() && blocks.back().closing_end == std::string_view::npos) {
    if (!out.ends_with('\n')) out.push_back('\n');
    out.append(blocks.back().fence);
  }
  return out;
}

}  // namespace comms_adapter::dingtalk
