// The message forms, the markdown title and the cutting of long messages: pure rules, no traffic.

#include "comms_adapter/dingtalk/robot_message.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace comms_adapter::dingtalk
