#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text rules shared by the fleet's tools. All texts are UTF-8.
namespace corvel_core::text {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `bytes` decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// True for the characters with Unicode's White_Space property.
bool is_unicode_whitespace(char32_t c);

// `text` without Unicode whitespace at either end. `text` must be valid UTF-8.
std::string_view trim(std::string_view text);

// The number of characters (Unicode scalar values) of valid UTF-8 `text`.
std::size_t character_count(std::string_view text);

// The first `count` characters of valid UTF-8 `text` (all of it when shorter); never cuts a character.
std::string_view first_characters(std::string_view text, std::size_t count);

// `text` followed by spaces up to `width` characters; longer text is left whole.
std::string padded(std::string_view text, std::size_t width);

// `text` as a double-quoted string literal: quotation marks and backslashes get a backslash,
// line feed, carriage return, tab and NUL are written \n \r \t \0, other control characters
// \u{XX} (lower-case hex, no leading zeros). Everything else is written as itself.
std::string quoted(std::string_view text);

}  // namespace corvel_core::text
