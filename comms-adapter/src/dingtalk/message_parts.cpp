// The cutting of a text too large for one message.
//
// A cut is taken at the last paragraph break that fits, else the last line break, but only when
// the part before it is at least half full: a short first paragraph (a heading, the line before a
// long block) then stays with what follows instead of going alone. Else the cut falls after the
// last character that fits. In markdown, a cut inside a fenced code block closes the block at the
// end of the part and opens it again, with the same opening line, at the start of the next one, so
// every part renders as code what the whole text renders as code; the parts fit with those lines.

#include "comms_adapter/dingtalk/robot_message.hpp"

#include <algorithm>

#include "markdown_fences.hpp"
#include "utf8_characters.hpp"

namespace comms_adapter::dingtalk {
namespace {

using Build = std::function<RobotMessage(std::string_view)>;

// Where a part ends, and where the next one starts: the line breaks between belong to neither.
struct Cut {
  std::size_t end, next;
};

class Cutter {
 public:
  Cutter(std::string_view text, const Build& build, std::size_t limit, Markup markup)
      : text_(text), build_(build), limit_(limit) {
    if (markup == Markup::Markdown) blocks_ = fenced_blocks(text);
  }

  std::vector<std::string> parts() {
    std::vector<std::string> parts;
    while (parts.empty() || start_ < text_.size()) {
      const std::size_t rest = text_.size() - start_;
      if (size(rest, Ending::Last) <= limit_) {
        parts.push_back(part(rest, Ending::Last));
        break;
      }
      const Cut cut = next_cut(rest);
      parts.push_back(part(cut.end, Ending::Cut));
      reopened_ = block_around(start_ + cut.end);
      start_ += cut.next;
    }
    return parts;
  }

 private:
  enum class Ending { Cut, Last };

  // The part of `length` bytes from the start: the block it starts inside opened again in front,
  // the block a cut leaves open closed behind.
  std::string part(std::size_t length, Ending ending) const {
    std::string out;
    if (reopened_ != nullptr) (out += reopened_->opening) += '\n';
    out += text_.substr(start_, length);
    if (ending == Ending::Cut) {
      if (const FencedBlock* open = block_around(start_ + length)) (out += '\n') += open->fence;
    }
    return out;
  }

  std::size_t size(std::size_t length, Ending ending = Ending::Cut) const {
    return build_(part(length, ending)).param.size();
  }

  // Lengths are taken back to a character boundary: half a character would be measured as the
  // replacement character the JSON writer puts in its place.
  std::size_t boundary(std::size_t length) const {
    while (length > 0 && start_ + length < text_.size() && continues_character(text_[start_ + length])) --length;
    return length;
  }

  bool fits(std::size_t length) const { return size(boundary(length)) <= limit_; }

  // The block a cut at `position` would leave open, if any.
  const FencedBlock* block_around(std::size_t position) const {
    auto after = std::ranges::upper_bound(blocks_, position, {}, &FencedBlock::opening_end);
    if (after == blocks_.begin()) return nullptr;
    const FencedBlock& block = *std::prev(after);
    return position < block.closing_end ? &block : nullptr;
  }

  Cut next_cut(std::size_t rest) const {
    std::size_t high = rest;
    for (;;) {
      // The longest prefix that fits; escaping only ever grows with the text, so a search finds it.
      std::size_t low = 0;
      while (low + 1 < high) {
        std::size_t middle = low + (high - low) / 2;
        (fits(middle) ? low : high) = middle;
      }
      low = boundary(low);
      // Not one character fits: send it alone rather than loop for ever; DingTalk has the last word.
      if (low == 0) {
        const std::size_t one = first_characters(text_.substr(start_), 1).size();
        return {one, one};
      }
      const Cut cut = cut_within(low);
      if (size(cut.end) <= limit_) return cut;
      // The closing line of a block left open took it over the limit: look for a shorter part.
      high = cut.end;
    }
  }

  Cut cut_within(std::size_t fits) const {
    const std::string_view rest = text_.substr(start_);
    for (std::string_view mark : {std::string_view("\n\n"), std::string_view("\n")}) {
      auto at = rest.substr(0, fits).rfind(mark);
      if (at == std::string_view::npos) continue;
      std::size_t end = at;
      while (end > 0 && rest[end - 1] == '\n') --end;
      if (end == 0 || size(end) < limit_ / 2) continue;
      std::size_t next = at;
      while (next < rest.size() && rest[next] == '\n') ++next;
      return {end, next};
    }
    return {fits, fits};
  }

  std::string_view text_;
  const Build& build_;
  std::size_t limit_;
  std::vector<FencedBlock> blocks_;
  std::size_t start_ = 0;                    // where the part being cut begins
  const FencedBlock* reopened_ = nullptr;    // the block it begins inside
};

}  // namespace

std::vector<std::string> split_message(std::string_view text, const Build& build, std::size_t limit, Markup markup) {
  return Cutter(text, build, limit, markup).parts();
}

}  // namespace comms_adapter::dingtalk
