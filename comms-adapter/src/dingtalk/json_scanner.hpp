#pragma once

// A cursor over one JSON document that checks as it goes, for readers that want a few typed
// values out of a known record without building a tree.
//
// It accepts exactly what json_record::parse accepts (nlohmann/json 3.11's strict parser with
// duplicate keys refused): a UTF-8 byte order mark only as the first three bytes; white space
// only space, tab, line feed and carriage return; RFC 8259 strings with well-formed UTF-8 and
// paired surrogate escapes; RFC 8259 numbers, refusing those that overflow a double; a NUL byte
// where a token may start ends the input, as in nlohmann. Every object of the document, read or
// skipped, is checked for duplicate keys, compared after unescaping.
//
// Methods answer false when the input is refused; after that the scanner's state means nothing.
// Nesting of skipped values is followed on a heap stack, so no depth can exhaust the call stack;
// like json_record, the scanner refuses objects and arrays nested more than
// json_record::MAX_NESTING levels deep.

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

namespace comms_adapter::dingtalk::json_scanner {

// A number's value as nlohmann stores it: a negative integer that fits int64 is Signed, a
// non-negative one that fits uint64 is Unsigned, anything else is Float.
struct Number {
  enum class Kind { Signed, Unsigned, Float };
  Kind kind = Kind::Float;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
};

class JsonScanner {
 public:
  // `text` must outlive the scanner.
  explicit JsonScanner(std::string_view text);

  // Skips a leading byte order mark; false when the text starts with a broken one.
  bool start();

  // Skips white space and returns the byte there, '\0' at the end of the text (as a NUL byte is).
  char peek();
  // Steps over the byte `peek` returned.
  void advance() { ++pos_; }
  // Skips white space; true when nothing but the end (or a NUL byte) follows.
  bool at_end();

  // At '"': the string's bytes, unescaped and appended to `out` (nullptr: only checked).
  bool read_string(std::string* out);
  // At a number's first byte.
  bool read_number(Number& out);
  // At 't' or 'f'.
  bool read_bool(bool& out);
  // At any value, which is checked and skipped.
  bool skip_value();

  // Around each object or array a reader reads itself, rather than skips: `enter` after its '{' or
  // '[' (false when that is one level too deep), `leave` after its end.
  bool enter();
  void leave() { --depth_; }

  // The keys of one object, for the duplicate check: `open_object` after '{', `read_key` at each
  // key's '"' (the key as a view that stays valid until `close_object`), `close_object` after '}'.
  std::size_t open_object() const { return keys_.size(); }
  bool read_key(std::string_view& key);
  bool close_object(std::size_t opened);

  std::size_t position() const { return pos_; }
  std::string_view text() const { return text_; }

 private:
  bool read_string(std::string* out, bool& escaped);
  bool read_literal(std::string_view literal);
  bool is_finite(std::size_t begin);

  std::string_view text_;
  std::size_t pos_ = 0;
  // Objects and arrays entered and not yet left; skip_value's own open containers come on top.
  std::size_t depth_ = 0;
  // The keys of every object being read, innermost last.
  std::vector<std::string_view> keys_;
  // Keys that had escapes, unescaped; a list, so the views in keys_ stay valid, and one that
  // allocates nothing while empty.
  std::forward_list<std::string> unescaped_keys_;
  // The containers skip_value has open, innermost last; for an object, where its keys start.
  struct Open {
    bool is_object;
    std::size_t keys;
  };
  std::vector<Open> open_;
  std::string number_buffer_;
};

}  // namespace comms_adapter::dingtalk::json_scanner
