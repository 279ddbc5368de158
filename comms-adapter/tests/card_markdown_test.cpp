// What an AI card is given for an agent's markdown: pure rules, no traffic.

#include "comms_adapter/dingtalk/card_markdown.hpp"

#include <gtest/gtest.h>

#include <string>

namespace comms_adapter::dingtalk {
namespace {

TEST(CardMarkdown, ConvertsOnlyWhatTheCardWouldShowWrongly) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"paragraphs stay", "one\n\ntwo", "one\n\ntwo"},
      {"a single line break becomes a hard break", "first line\nsecond line\nthird", "first line  \nsecond line  \nthird"},
      {"a hard break is kept", "a  \nb\\\nc", "a  \nb\\\nc"},
      {"CR LF becomes LF", "a\r\n\r\nb\r\nc", "a\n\nb  \nc"},
      {"headings end their line", "# Title\ntext\n## Sub\nmore", "# Title\ntext\n## Sub\nmore"},
      {"list items start their line", "Steps:\n- one\n- two\n1. three\n2) four\n* five", "Steps:\n- one\n- two\n1. three\n2) four\n* five"},
      {"tables are left whole", "| a | b |\n|---|---|\n| 1 | 2 |\nafter", "| a | b |\n|---|---|\n| 1 | 2 |\nafter"},
      {"quotes and rules start their line", "said\n> quoted\n---\nend", "said\n> quoted\n---\nend"},
      {"code keeps its lines", "run:\n```sh\nmake\nmake test\n```\ndone\nnow", "run:\n```sh\nmake\nmake test\n```\ndone  \nnow"},
      {"an open fence is closed", "look:\n```\nline one\nline", "look:\n```\nline one\nline\n```"},
      {"an open tilde fence after a newline", "~~~~\nx\n", "~~~~\nx\n~~~~"},
      {"text without a line break", "just words", "just words"},
      {"the empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(card_markdown(c.in), c.out);
  }
}

}  // namespace
}  // namespace comms_adapter::dingtalk
