/*
 * Checks and reads JSON text in one forward pass over a cursor, without building a tree. start
 * comes first and steps over a byte order mark; after that peek skips white space and shows the
 * next character, by which the caller picks the matching read method, or skip_value to pass over a
 * whole value. Keys of all open objects share one list, in which each object owns the tail from
 * the index noted when it opened; close_object checks that tail for duplicates and drops it. False
 * means the text is refused, and scanning must not go on from there.
 */
#include "json_scanner.hpp"

#include "comms_adapter/dingtalk/json_record.hpp"

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace comms_adapter::dingtalk::json_scanner {

namespace {

// 9223372036854775808, one more than the largest int64: a negative number may have this magnitude,
// a positive signed one may not.
constexpr std::uint64_t MAGNITUDE_OF_INT64_MIN = std::uint64_t{1} << 63;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes a string holds as they are: ASCII but for control characters, the quote and the
// backslash.
constexpr std::array<bool, 256> PLAIN_STRING_BYTES = [] {
  // Starts out all false, so bytes from 0x80 up stay false and reach the UTF-8 check in
  // read_string.
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x80; ++byte) plain[byte] = byte != '"' && byte != '\\';
  return plain;
}();

// Orders keys so equal ones are neighbours, comparing bytes only between keys of one length.
bool key_order(std::string_view a, std::string_view b) { return a.size() != b.size() ? a.size() < b.size() : a < b; }

// The length of the well-formed UTF-8 sequence at `pos` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when it is ill-formed. The lead byte is not ASCII.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  // Includes the bounds check, so a sequence cut off by the end of the text counts as ill-formed.
  const auto in = [&](std::size_t offset, unsigned low, unsigned high) {
    if (pos + offset >= text.size()) return false;
    const auto byte = static_cast<unsigned char>(text[pos + offset]);
    return low <= byte && byte <= high;
  };
  // Starts at the third byte, because the range allowed for the second depends on the lead byte.
  const auto continued = [&](std::size_t count) {
    for (std::size_t offset = 2; offset <= count; ++offset) {
      if (!in(offset, 0x80, 0xBF)) return false;
    }
    return true;
  };
  const auto lead = static_cast<unsigned char>(text[pos]);
  // 0xC0 and 0xC1 are left out since they could encode nothing but overlong ASCII; they and stray
  // continuation bytes fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  // The narrowed second bytes enforce the limits: after E0, below A0 would be overlong; after ED,
  // above 9F would be a surrogate; after F0, below 90 would be overlong; after F4, above 8F would
  // pass U+10FFFF.
  if (lead == 0xE0) return in(1, 0xA0, 0xBF) && continued(2) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return in(1, 0x80, 0xBF) && continued(2) ? 3 : 0;
  if (lead == 0xED) return in(1, 0x80, 0x9F) && continued(2) ? 3 : 0;
  if (lead == 0xF0) return in(1, 0x90, 0xBF) && continued(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return in(1, 0x80, 0xBF) && continued(3) ? 4 : 0;
  if (lead == 0xF4) return in(1, 0x80, 0x8F) && continued(3) ? 4 : 0;
  return 0;
}

// The four hex digits at `pos` as a code unit, or -1.
int hex_code_unit(std::string_view text, std::size_t pos) {
  // Needs `pos` to be at most the text's size, or the unsigned subtraction wraps. Both calls in
  // read_escape ensure this.
  if (text.size() - pos < 4) return -1;
  int unit = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = text[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

// Writes one to four bytes by the size of the code point: U+00E9 becomes C3 A9. Surrogates must be
// excluded beforehand, as read_escape does.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The escape at `pos` (just after the backslash): its unescaped bytes appended to `out` when
// given, and `pos` moved past it. False for a forbidden escape or a lone surrogate.
bool read_escape(std::string_view text, std::size_t& pos, std::string* out) {
  if (pos >= text.size()) return false;
  const char escaped = text[pos++];
  char plain = 0;
  switch (escaped) {
    case '"':
    case '\\':
    case '/':
      plain = escaped;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      const int unit = hex_code_unit(text, pos);
      // A low surrogate may not come first; bad hex digits arrive as -1.
      if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
      pos += 4;
      auto code_point = static_cast<std::uint32_t>(unit);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (text.substr(pos, 2) != "\\u") return false;
        const int low = hex_code_unit(text, pos + 2);
        // Also catches the -1 of malformed digits, as it lies below 0xDC00.
        if (low < 0xDC00 || low > 0xDFFF) return false;
        pos += 6;
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
      }
      if (out != nullptr) append_utf8(*out, code_point);
      return true;
    }
    default:
      return false;
  }
  if (out != nullptr) *out += plain;
  return true;
}

}  // namespace

JsonScanner::JsonScanner(std::string_view text) : text_(text) {
  // Room for the keys of a robot message and its frame without growing.
  keys_.reserve(32);
}

// A first byte of EF can only belong to a complete mark, as no JSON value begins with it. Empty
// text passes here and is refused once a value is expected.
bool JsonScanner::start() {
  constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
  if (text_.empty() || text_[0] != BYTE_ORDER_MARK[0]) return true;
  if (!text_.starts_with(BYTE_ORDER_MARK)) return false;
  pos_ = BYTE_ORDER_MARK.size();
  return true;
}

char JsonScanner::peek() {
  while (pos_ < text_.size() && is_white_space(text_[pos_])) ++pos_;
  // '\0' stands for the end of the text. A NUL byte in the text looks the same, which is also how
  // nlohmann's lexer treats it.
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool JsonScanner::at_end() { return peek() == '\0'; }

bool JsonScanner::read_string(std::string* out) {
  bool escaped = false;
  return read_string(out, escaped);
}

// Expects the cursor on the opening quote. Text is appended to `out`, which may hold a partial
// result after a refusal; pos_ moves on success alone. `escaped` is set but not cleared, so the
// caller starts it as false.
bool JsonScanner::read_string(std::string* out, bool& escaped) {
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  const char* at = begin + pos_ + 1;
  // Start of the bytes not yet copied. They are appended in one go at an escape or the closing
  // quote: ab\ncd is added as "ab", a line feed, then "cd".
  const char* plain_run = at;
  while (true) {
    while (at != end && PLAIN_STRING_BYTES[static_cast<unsigned char>(*at)]) ++at;
    if (at == end) return false;
    const auto byte = static_cast<unsigned char>(*at);
    if (byte == '"') {
      if (out != nullptr) out->append(plain_run, at);
      pos_ = static_cast<std::size_t>(at + 1 - begin);
      return true;
    }
    if (byte == '\\') {
      if (out != nullptr) out->append(plain_run, at);
      escaped = true;
      auto escape = static_cast<std::size_t>(at + 1 - begin);
      if (!read_escape(text_, escape, out)) return false;
      at = begin + escape;
      // The run restarts behind the escape, otherwise its source characters would be copied as
      // well.
      plain_run = at;
    } else if (byte < 0x20) {
      return false;
    } else {
      // Bytes from 0x80 up arrive here. A valid sequence stays part of the current run and needs
      // no copy of its own.
      const std::size_t length = utf8_sequence_length(text_, static_cast<std::size_t>(at - begin));
      if (length == 0) return false;
      at += length;
    }
  }
}

bool JsonScanner::read_number(Number& out) {
  const std::size_t begin = pos_;
  const auto digit_at = [&] { return pos_ < text_.size() && is_digit(text_[pos_]); };
  const auto skip_digits = [&] {
    while (digit_at()) ++pos_;
  };
  const auto at = [&](char c) { return pos_ < text_.size() && text_[pos_] == c; };

  const bool negative = at('-');
  if (negative) ++pos_;
  if (!digit_at()) return false;
  // A leading zero is the whole integer part. For "012" the read succeeds after the 0, and the
  // caller then trips over the 1, which is neither a comma nor a closing bracket.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    skip_digits();
  }
  const std::size_t integer_end = pos_;
  // A fraction or an exponent makes the number a float even if its value is whole, as in 1.0 or
  // 1e2.
  bool is_integer = true;
  if (at('.')) {
    ++pos_;
    if (!digit_at()) return false;
    skip_digits();
    is_integer = false;
  }
  if (at('e') || at('E')) {
    ++pos_;
    if (at('+') || at('-')) ++pos_;
    if (!digit_at()) return false;
    skip_digits();
    is_integer = false;
  }

  if (is_integer) {
    std::uint64_t magnitude = 0;
    bool fits = true;
    for (std::size_t i = begin + (negative ? 1 : 0); i < integer_end && fits; ++i) {
      const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
      // Tests for overflow before multiplying. For 18446744073709551615 the last step compares
      // 1844674407370955161 with an equal bound and fits; a final 6 lowers the bound by one and
      // fails.
      fits = magnitude <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10;
      magnitude = magnitude * 10 + digit;
    }
    // The sign decides the kind, not the size: 5 is Unsigned, while -5 and -0 are Signed.
    if (fits && !negative) {
      out = Number{.kind = Number::Kind::Unsigned, .unsigned_value = magnitude};
      return true;
    }
    if (fits && magnitude <= MAGNITUDE_OF_INT64_MIN) {
      // Negating in unsigned arithmetic reaches INT64_MIN without signed overflow.
      out = Number{.kind = Number::Kind::Signed, .signed_value = static_cast<std::int64_t>(0 - magnitude)};
      return true;
    }
  }
  // Reached by floats and by integers beyond 64 bits, such as -9223372036854775809. The value
  // itself is not kept, just the kind.
  out = Number{.kind = Number::Kind::Float};
  return is_finite(begin);
}

// nlohmann reads floats (and integers too long for 64 bits) with strtod, under the current
// locale's decimal point, and refuses the document when the result is infinite; so do we.
bool JsonScanner::is_finite(std::size_t begin) {
  // strtod needs a terminated string, which a slice of the text is not. 1e400 becomes infinite and
  // is refused; 1e-400 shrinks to zero and passes.
  number_buffer_.assign(text_.data() + begin, pos_ - begin);
  const char* decimal_point = std::localeconv()->decimal_point;
  if (decimal_point != nullptr && *decimal_point != '.') std::ranges::replace(number_buffer_, '.', *decimal_point);
  return std::isfinite(std::strtod(number_buffer_.c_str(), nullptr));
}

bool JsonScanner::read_literal(std::string_view literal) {
  // What follows the literal is not examined: "truex" passes here and fails at the caller's next
  // check for punctuation.
  if (text_.substr(pos_, literal.size()) != literal) return false;
  pos_ += literal.size();
  return true;
}

bool JsonScanner::read_bool(bool& out) {
  // Any first character other than 't' is tried as "false". The caller must have seen a character
  // at the cursor, as indexing is unchecked.
  out = text_[pos_] == 't';
  return read_literal(out ? "true" : "false");
}

// The first pass validates without copying, and the key is a view between the quotes: for "ab" at
// position 0 the cursor ends at 4, giving two bytes from 1.
bool JsonScanner::read_key(std::string_view& key) {
  const std::size_t quote = pos_;
  bool escaped = false;
  if (!read_string(nullptr, escaped)) return false;
  key = text_.substr(quote + 1, pos_ - quote - 2);
  if (escaped) {
    pos_ = quote;
    // emplace_front leaves existing elements where they are, which the views already in keys_
    // depend on.
    std::string& unescaped = unescaped_keys_.emplace_front();
    read_string(&unescaped);
    key = unescaped;
  }
  keys_.push_back(key);
  return true;
}

// `opened` is where this object's keys begin. Nested objects have removed theirs by now, so the
// tail holds the keys of this object alone.
bool JsonScanner::close_object(std::size_t opened) {
  const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(opened);
  std::sort(first, keys_.end(), key_order);
  const bool unique = std::adjacent_find(first, keys_.end()) == keys_.end();
  // Removed even when a duplicate was found, so the list again ends with the enclosing object's
  // keys.
  keys_.erase(first, keys_.end());
  return unique;
}

// Counts a container the caller walks itself. skip_value adds its own open containers to this
// depth instead of calling enter.
bool JsonScanner::enter() {
  if (depth_ >= json_record::MAX_NESTING) return false;
  ++depth_;
  return true;
}

bool JsonScanner::skip_value() {
  // The stack of containers opened during this call takes the place of recursion, so deep input
  // does not use up the call stack.
  open_.clear();
  bool want_key = false;
  while (true) {
    if (want_key) {
      std::string_view key;
      // After a comma in an object a key is compulsory, so {"a":1,} is refused here.
      if (peek() != '"' || !read_key(key) || peek() != ':') return false;
      advance();
    }
    want_key = false;

    const char first = peek();
    // Containers entered by the caller and those opened here count together, against the same
    // limit as json_record::parse. Empty ones are counted too, since the test precedes the look
    // inside.
    if ((first == '{' || first == '[') && depth_ + open_.size() >= json_record::MAX_NESTING) return false;
    switch (first) {
      case '{':
        advance();
        // An empty object is complete at once and is not pushed; the break leads to the code for
        // an ended value.
        if (peek() == '}') {
          advance();
          break;
        }
        open_.push_back({.is_object = true, .keys = open_object()});
        want_key = true;
        continue;
      case '[':
        advance();
        // An immediate ']' is accepted only here. In [1,] the bracket comes where a value is due
        // and is refused as a number.
        if (peek() == ']') {
          advance();
          break;
        }
        open_.push_back({.is_object = false, .keys = 0});
        continue;
      case '"':
        if (!read_string(nullptr)) return false;
        break;
      case 't':
        if (!read_literal("true")) return false;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        break;
      case 'n':
        if (!read_literal("null")) return false;
        break;
      // Takes everything else, including the end of the text and stray punctuation; read_number
      // refuses whatever does not start with a digit or a minus.
      default: {
        Number number;
        if (!read_number(number)) return false;
        break;
      }
    }

    // A value ended: close the containers it completes, up to the next value or key.
    while (true) {
      // The value asked for is complete. The cursor stands right behind it, and what follows is
      // left to the caller.
      if (open_.empty()) return true;
      const char next = peek();
      if (next == ',') {
        advance();
        want_key = open_.back().is_object;
        break;
      }
      if (next != (open_.back().is_object ? '}' : ']')) return false;
      advance();
      // Duplicates show up when the object closes, not at the repeated key. The check needs the
      // index in the top entry, so it comes before the pop.
      if (open_.back().is_object && !close_object(open_.back().keys)) return false;
      open_.pop_back();
    }
  }
}

}  // namespace comms_adapter::dingtalk::json_scanner
