#pragma once

// Private UTF-8 helpers of corvel_core, shared by its sources (not installed, not public).

#include <cstddef>
#include <string>
#include <string_view>

namespace corvel_core::text::detail {

// One character decoded at a byte position. An invalid sequence decodes as U+FFFD with
// `valid` false; its length is then its maximal subpart (at least one byte), as the Unicode
// standard recommends for replacement.
struct Decoded {
  char32_t value;
  std::size_t length;
  bool valid;
};

// `pos` must be below text.size().
Decoded decode_at(std::string_view text, std::size_t pos);

void append_utf8(std::string& out, char32_t c);

// The characters of `text`, every invalid sequence read as U+FFFD.
std::u32string decode_lossy(std::string_view text);

}  // namespace corvel_core::text::detail
