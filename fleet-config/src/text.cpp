/*
 * Validates, repairs, trims, measures and quotes UTF-8 text. Most of it rests on
 * detail::decode_at, which reads one character at a byte position; the loops advance by the length
 * it returns, which is at least 1, so they end even on broken input. character_count and
 * first_characters do not decode but count the bytes that are not continuation bytes, which is why
 * they need valid text.
 */
#include "corvel_core/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "utf8.hpp"

namespace corvel_core::text {

namespace detail {

Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need = 0;        // continuation bytes expected after the lead byte
  unsigned char low = 0x80;    // allowed range of the first continuation byte
  unsigned char high = 0xBF;
  char32_t value = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. They end in
  // the invalid branch below, as do 0xF5 and above and stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }

  std::size_t length = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = pos + length;
    if (i >= text.size()) return {0xFFFD, length, false};
    const unsigned char next = byte(i);
    const unsigned char lo = k == 0 ? low : 0x80;
    const unsigned char hi = k == 0 ? high : 0xBF;
    // The offending byte is not counted in length, so the caller decodes it again as a possible
    // lead byte: E2 82 41 gives one U+FFFD of length 2, then A.
    if (next < lo || next > hi) return {0xFFFD, length, false};  // maximal subpart so far
    // Each continuation byte adds its low six bits. For C3 A9, value goes from 0x03 to (0x03 << 6)
    // | 0x29 = 0xE9.
    value = (value << 6) | (next & 0x3F);
    ++length;
  }
  return {value, length, true};
}

// Writes c in its shortest form. Surrogates and values above U+10FFFF are not checked, so c must
// be a valid scalar value. U+2026 takes the three-byte branch and gives E2 80 A6.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string decode_lossy(std::string_view text) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is room enough.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    out.push_back(d.value);
    pos += d.length;
  }
  return out;
}

}  // namespace detail

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const detail::Decoded d = detail::decode_at(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const detail::Decoded d = detail::decode_at(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      detail::append_utf8(out, 0xFFFD);
    }
    pos += d.length;
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028: case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops at U+200A because U+200B, the zero width space, does not have the
      // White_Space property.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  // Leading whitespace: decode forwards.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const detail::Decoded d = detail::decode_at(text, begin);
    if (!d.valid || !is_unicode_whitespace(d.value)) break;
    begin += d.length;
  }
  // Trailing whitespace: step back over continuation bytes to the start of the last character.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // A UTF-8 character has at most four bytes, so the walk back stops there even in a long run of
    // continuation bytes.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    const detail::Decoded d = detail::decode_at(text, start);
    // The decoded character must reach exactly to end. If it does not, the tail is broken and is
    // kept.
    if (!d.valid || start + d.length != end || !is_unicode_whitespace(d.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const detail::Decoded d = detail::decode_at(text, pos);
    // Invalid input is allowed here: each broken sequence becomes one U+FFFD.
    if (!d.valid) {
      detail::append_utf8(out, 0xFFFD);
      pos += d.length;
      continue;
    }
    const char32_t c = d.value;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.append(text.substr(pos, d.length));
        }
    }
    pos += d.length;
  }
  out.push_back('"');
  return out;
}

std::size_t character_count(std::string_view text) {
  // Every character has exactly one byte that is not a continuation byte (10xxxxxx).
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls before the first byte of the character after the last one wanted. For "aéb"
    // and a count of 2, that is b at byte 3, so the three bytes of "aé" are returned; a count of 0
    // gives an empty view.
    if (seen++ == count) return text.substr(0, i);
  }
  return text;
}

std::string padded(std::string_view text, std::size_t width) {
  std::string result(text);
  // A byte count would pad text with accents too little, since é is one character in two bytes.
  const std::size_t characters = character_count(text);
  if (characters < width) result.append(width - characters, ' ');
  return result;
}

}  // namespace corvel_core::text
