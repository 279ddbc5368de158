/*
 * Checks the UTF-8 and text helpers: validation, lossy repair, the whitespace test, trimming and
 * quoting. The expectations work on raw bytes, so awkward input is written as hex escapes. Several
 * failure messages use the quoting helper themselves, which keeps control characters visible in
 * the test output.
 */
#include "corvel_core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
namespace text = corvel_core::text;

TEST(TextUtf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Being valid takes more than well-formed lead and continuation bytes: overlong forms,
  // surrogates and values above U+10FFFF are rejected too. A NUL byte is ordinary content.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x80\x94", true},               // em dash
      {"\xF0\x9F\x98\x80", true},           // U+1F600
      {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF
      {"nul \0 inside"s, true},
      {"\xC3", false},                      // truncated
      {"\xC0\xAF", false},                  // overlong
      {"\xE0\x80\xAF", false},              // overlong
      {"\xED\xA0\x80", false},              // surrogate U+D800
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},                      // lone continuation
      {"\xFF", false},
      {"ok\xE2\x80", false},                // truncated at the end
  };
  for (const Case& c : cases) {
    // Repairs the bytes before quoting them, so that a failing row prints as readable text.
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << text::quoted(text::to_valid_utf8(c.bytes));
  }
}

TEST(TextUtf8, LossyReplacement) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // A cut-off but so far correct sequence yields one U+FFFD, however many bytes it has. Bytes that
  // cannot belong together are replaced one by one: A0 may not follow ED, so ED A0 80 yields
  // three.
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x80", "\xEF\xBF\xBD"},                       // one maximal subpart
      {"\xE2\x80" "x", "\xEF\xBF\xBD" "x"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // each byte on its own
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::to_valid_utf8(c.bytes), c.expected);
    EXPECT_TRUE(text::is_valid_utf8(text::to_valid_utf8(c.bytes)));
  }
}

TEST(TextWhitespace, UnicodeWhiteSpaceProperty) {
  const char32_t yes[] = {U'\t', U'\n', 0x0B, 0x0C, U'\r', U' ', 0x85, 0xA0, 0x1680, 0x2000,
                          0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Some of these look like blanks or take no width, such as U+200B and U+FEFF, but they lack the
  // White_Space property.
  const char32_t no[] = {U'a', 0x00, 0x1F, 0x7F, 0x200B, 0x180E, 0xFEFF, 0x2060, U'_', 0x1F600};
  // The cast prints the code point as a number; C++20 deletes stream output of char32_t.
  for (char32_t c : yes) EXPECT_TRUE(text::is_unicode_whitespace(c)) << static_cast<unsigned>(c);
  for (char32_t c : no) EXPECT_FALSE(text::is_unicode_whitespace(c)) << static_cast<unsigned>(c);
}

TEST(TextTrim, BothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Trimming works on whole characters, so the last byte of an é or a dash is never cut off as if
  // it were a blank.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\t\r\n abc \r\n", "abc"},
      {"a b", "a b"},
      {"\xC2\xA0" "abc" "\xE3\x80\x80", "abc"},          // no-break space, ideographic space
      {"\xE2\x80\x83x y\xE2\x80\xA8", "x y"},            // em space, line separator
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},      // zero-width space is not White_Space
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},
      {" \xE2\x80\x94 ", "\xE2\x80\x94"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.out) << text::quoted(c.in);
  }
}

TEST(TextQuoted, RustDebugLikeLiteral) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"admin", R"("admin")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"nul\0"s, R"("nul\0")"},
      {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"'single'", R"("'single'")"},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {" padded ", R"(" padded ")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::quoted(c.in), c.out);
  }
}

}  // namespace
