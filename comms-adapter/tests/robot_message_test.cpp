// The message forms, the markdown title and the cutting of long messages: pure rules, no traffic.

#include "comms_adapter/dingtalk/robot_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace comms_adapter::dingtalk {
namespace {

// `times` copies of `piece` after `prefix`.
std::string repeat(std::string_view piece, std::size_t times, std::string_view prefix = "") {
  std::string out(prefix);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RobotMessage, FormsCarryTheirParametersAsCompactJson) {
  EXPECT_EQ(text_message("a\nb"), (RobotMessage{"sampleText", R"({"content":"a\nb"})"}));
  EXPECT_EQ(markdown_message("Done", "**all** green"),
            (RobotMessage{"sampleMarkdown", R"({"title":"Done","text":"**all** green"})"}));
  EXPECT_EQ(image_message("@lADPM1"), (RobotMessage{"sampleImageMsg", R"({"photoURL":"@lADPM1"})"}));
  EXPECT_EQ(file_message("@lAz", "report.pdf", "pdf"),
            (RobotMessage{"sampleFile", R"({"mediaId":"@lAz","fileName":"report.pdf","fileType":"pdf"})"}));
}

TEST(RobotMessage, MarkdownTitleIsTheFirstLineWithText) {
  const struct {
    std::string text, title;
  } cases[] = {
      {"# Deploy done\n\nall green", "Deploy done"},
      {"\n\n   ## **Bold** _and_ ~~struck~~ title  \nmore", "Bold and struck title"},
      {"#\n***\n  \r\nReal line\r\n", "Real line"},
      {"plain text", "plain text"},
      {"", "Message"},
      {"###\n---", "---"},
      {"**\n__", "Message"},
      {repeat("x", 70), repeat("x", 64)},
      {repeat("部署", 40, "# "), repeat("部署", 32)},
      {repeat("a", 63) + "😀😀", repeat("a", 63) + "😀"},
      {"# 版本 *1.2* 已发布", "版本 1.2 已发布"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(markdown_title(c.text), c.title);
  }
}

TEST(RobotMessage, LongTextsAreCutAtParagraphsThenLinesThenCharacters) {
  // {"content":""} is 14 bytes: 26 bytes of escaped text fit in 40; a line break escapes to two.
  const std::size_t limit = 40;
  const struct {
    std::string name, text;
    std::vector<std::string> parts;
  } cases[] = {
      {"fits", repeat("x", 26), {repeat("x", 26)}},
      {"empty", "", {""}},
      {"paragraph before line", "aaaaaaaaaa\n\nbbbbbbbbbb\ncccccccccc", {"aaaaaaaaaa", "bbbbbbbbbb\ncccccccccc"}},
      {"line", "aaaaaaaaaa\nbbbbbbbbbb\ncccccccccc", {"aaaaaaaaaa\nbbbbbbbbbb", "cccccccccc"}},
      {"blank lines between parts go", "aaaaaaaaaaaaaaaaaaaa\n\n\n\nbbbb", {"aaaaaaaaaaaaaaaaaaaa", "bbbb"}},
      // A break is a cut only when the part before it is at least half full (20 bytes here).
      {"short paragraph stays", "aa\n\n" + repeat("x", 40), {"aa\n\n" + repeat("x", 20), repeat("x", 20)}},
      {"short line stays", "aa\n" + repeat("x", 40), {"aa\n" + repeat("x", 22), repeat("x", 18)}},
      {"one long line", repeat("x", 60), {repeat("x", 26), repeat("x", 26), repeat("x", 8)}},
      {"two-byte characters", repeat("é", 20), {repeat("é", 13), repeat("é", 7)}},
      {"a character across the limit", repeat("é", 20, "a"), {repeat("é", 12, "a"), repeat("é", 8)}},
      {"four-byte characters", repeat("😀", 8), {repeat("😀", 6), repeat("😀", 2)}},
      {"escapes count", repeat("\"", 14), {repeat("\"", 13), "\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = split_message(c.text, text_message, limit);
    EXPECT_EQ(parts, c.parts);
    for (const auto& part : parts) EXPECT_LE(text_message(part).param.size(), limit);
  }
}

TEST(RobotMessage, MarkdownPartsKeepTheirTitleWithinTheLimit) {
  const std::string text = repeat("line of markdown\n", 2000);
  auto build = [](std::string_view part) { return markdown_message("A title", part); };
  auto parts = split_message(text, build);
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& part : parts) EXPECT_LE(build(part).param.size(), MSG_PARAM_LIMIT);
  // Cut at line breaks, which belong to neither part.
  EXPECT_EQ(parts[0] + "\n" + parts[1] + "\n" + parts[2], text);
}

TEST(RobotMessage, MarkdownCutsInsideACodeBlockCloseAndReopenIt) {
  // 26 bytes of escaped text fit in 40, the added fence lines included.
  const std::size_t limit = 40;
  const struct {
    std::string name, text;
    Markup markup;
    std::vector<std::string> parts;
  } cases[] = {
      {"info string kept", "```py\nline1\nline2\nline3\n```", Markup::Markdown,
       {"```py\nline1\nline2\n```", "```py\nline3\n```"}},
      {"tildes closed by their own run", "  ~~~~\nline1\nline2\nline3\n~~~~~", Markup::Markdown,
       {"  ~~~~\nline1\n~~~~", "  ~~~~\nline2\n~~~~", "  ~~~~\nline3\n~~~~~"}},
      {"a block closed before the cut stays whole", "```\nab\n```\nline1\nline2\nline3", Markup::Markdown,
       {"```\nab\n```\nline1", "line2\nline3"}},
      {"plain text has no blocks", "```py\nline1\nline2\nline3\n```", Markup::Plain,
       {"```py\nline1\nline2", "line3\n```"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = split_message(c.text, text_message, limit, c.markup);
    EXPECT_EQ(parts, c.parts);
    for (const auto& part : parts) EXPECT_LE(text_message(part).param.size(), limit);
  }
}

// The fenced code block a markdown text leaves open at its end: its opening line, or none. Kept
// apart from the library's reading on purpose, so that the two check each other.
std::optional<std::string> open_block(std::string_view text) {
  std::optional<std::string> opening;
  std::string fence;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    std::size_t indent = line.find_first_not_of(' ');
    if (indent != std::string_view::npos && indent <= 3 && (line[indent] == '`' || line[indent] == '~')) {
      std::size_t run = std::min(line.find_first_not_of(line[indent], indent), line.size()) - indent;
      std::string_view rest = line.substr(indent + run);
      if (run >= 3 && !opening) {
        opening = std::string(line);
        fence = std::string(line.substr(indent, run));
      } else if (run >= fence.size() && line[indent] == fence[0] && rest.find_first_not_of(' ') == std::string_view::npos) {
        opening.reset();
      }
    }
    start = end + 1;
  }
  return opening;
}

std::string numbered_lines(std::string_view format, int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    std::string line(format);
    line.replace(line.find('#'), 1, std::to_string(i));
    out += line + "\n";
  }
  return out;
}

TEST(RobotMessage, MarkdownPartsFitBalanceTheirBlocksAndGiveTheTextBack) {
  const std::string build_log = "# Build log\n\n```console\n" +
                                numbered_lines("[12:00:01] step #: cc -O2 -c src/module.cpp -o build/module.o ... ok", 450) +
                                "```\n\nAll 450 steps passed.";
  std::string paragraphs = "# Report\n\n";
  for (int i = 0; i < 9; ++i) paragraphs += repeat("The quick brown fox jumps over the lazy dog. ", 90) + "\n\n";
  paragraphs += "~~~~ yaml\n" + numbered_lines("step-#: {run: make, ok: true}", 300) + "```\nnot a close\n~~~~\n\nEnd.";
  const std::string cjk = "# 构建日志\n\n" + repeat("编译模块成功，所有测试均已通过。", 500) + "\n\n```\n" +
                          numbered_lines("步骤 #：编译完成", 900) + "```";
  const struct {
    std::string name, text;
    std::size_t parts;
  } cases[] = {
      {"short", "# Done\n\n```\nok\n```", 1},
      {"heading then a long code block", build_log, 3},
      {"long paragraphs and a tilde block", paragraphs, 4},
      {"CJK without line breaks, then code", cjk, 4},
  };
  auto build = [](std::string_view part) { return markdown_message("Build log", part); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = split_message(c.text, build, MSG_PARAM_LIMIT, Markup::Markdown);
    EXPECT_EQ(parts.size(), c.parts);
    // Each part, once the lines added around a cut inside a block are taken off, is the next
    // stretch of the text; only the line breaks at the cuts are missing between them.
    std::size_t at = 0;
    std::optional<std::string> reopened;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE("part " + std::to_string(i + 1));
      const std::string& part = parts[i];
      EXPECT_LE(build(part).param.size(), MSG_PARAM_LIMIT);
      EXPECT_EQ(open_block(part), std::nullopt) << part;
      std::string_view body = part;
      if (reopened) {
        ASSERT_TRUE(body.starts_with(*reopened + "\n")) << body.substr(0, 80);
        body.remove_prefix(reopened->size() + 1);
      }
      const std::size_t leading_breaks = std::min(body.find_first_not_of('\n'), body.size());
      while (at < c.text.size() && c.text[at] == '\n' && c.text.find_first_not_of('\n', at) - at > leading_breaks) ++at;
      reopened.reset();
      if (!std::string_view(c.text).substr(at).starts_with(body)) {
        // Cut inside a block: the part ends with a line of the block's fence.
        reopened = open_block(c.text.substr(0, at + body.rfind('\n')));
        ASSERT_TRUE(reopened) << body.substr(body.size() - std::min<std::size_t>(body.size(), 80));
        body.remove_suffix(body.size() - body.rfind('\n'));
        ASSERT_TRUE(std::string_view(c.text).substr(at).starts_with(body));
      }
      at += body.size();
      if (i + 1 < parts.size()) {
        EXPECT_FALSE(body.starts_with("#") && body.find('\n') == std::string_view::npos) << "a lone heading: " << body;
      }
    }
    EXPECT_EQ(at, c.text.size());
  }
}

}  // namespace
}  // namespace comms_adapter::dingtalk
