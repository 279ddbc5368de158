#pragma once

// Strict reading of DingTalk's JSON into typed records.
//
// nlohmann/json alone is too forgiving for outside input: it keeps the last of two duplicate keys
// and `get<T>()` converts silently (1.9 becomes 1, null becomes ""). Every record read from the wire
// goes through this reader instead, so the rules hold in one place:
//   - a key that occurs twice in one object is an error;
//   - a present key whose value has the wrong JSON type is an error, null included;
//   - text after the top-level value is an error;
//   - an object or array nested more than MAX_NESTING levels deep is an error (a tree that deep
//     would be copied and compared by recursion, as deep as it goes);
//   - unknown keys are ignored;
//   - an array holding the record's values in key order is accepted as the record, missing
//     trailing values counting as absent keys.
// Error texts are single lines meant to follow a context prefix ("gateway answer: {error}").

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace comms_adapter::dingtalk::json_record {

using Json = nlohmann::ordered_json;

// The most levels of objects and arrays a document may nest; DingTalk's records use a handful.
inline constexpr std::size_t MAX_NESTING = 512;

// Parses one whole JSON document, refusing duplicate keys, trailing text and deeper nesting than
// MAX_NESTING.
std::expected<Json, std::string> parse(std::string_view text);

// "invalid type: {what value is}, expected {expected}".
std::string type_error(const Json& found, std::string_view expected);

// The readers of the JSON types. A record type R adds its own overload
// `std::expected<void, std::string> decode(const Json&, R&)` in R's namespace, built on `Fields`;
// argument-dependent lookup finds it from `Fields` and `parse_record`.
std::expected<void, std::string> decode(const Json& value, std::string& out);
std::expected<void, std::string> decode(const Json& value, std::int64_t& out);
std::expected<void, std::string> decode(const Json& value, bool& out);
// Any value, null included, kept as it is: for parts whose shape is read leniently later.
std::expected<void, std::string> decode(const Json& value, Json& out);

template <class T>
std::expected<void, std::string> decode(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) return std::unexpected(type_error(value, "a sequence"));
  std::vector<T> items(value.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto decoded = decode(value[i], items[i]); !decoded) return decoded;
  }
  out = std::move(items);
  return {};
}

// Reads the fields of one record. Name the keys in the record's declaration order: that order is
// what lines the values of the array form up with their keys. The first error sticks; later reads
// are skipped and `finish` reports it.
class Fields {
 public:
  // `value` must outlive the reader. `what` names the record in a type error, as in "expected {what}".
  Fields(const Json& value, std::string_view what);

  // An absent key leaves `out` as it is (the record's default).
  template <class T>
  Fields& optional(std::string_view key, T& out) {
    return read(key, out, Presence::Optional);
  }

  // An absent key is the error "missing field `{key}`".
  template <class T>
  Fields& required(std::string_view key, T& out) {
    return read(key, out, Presence::Required);
  }

  std::expected<void, std::string> finish() const;

 private:
  enum class Presence { Optional, Required };

  template <class T>
  Fields& read(std::string_view key, T& out, Presence presence) {
    const Json* value = next(key, presence);
    if (value == nullptr) return *this;
    if (auto decoded = decode(*value, out); !decoded) fail_at(key, decoded.error());
    return *this;
  }

  // The value for `key`, or nullptr when it is absent or an error already stuck.
  const Json* next(std::string_view key, Presence presence);
  void fail_at(std::string_view key, const std::string& error);

  const Json& value_;
  std::size_t position_ = 0;  // keys named so far, for the array form
  std::string error_;
};

// Parses `text` and reads it as the record R.
template <class R>
std::expected<R, std::string> parse_record(std::string_view text) {
  const auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  R record{};
  if (auto decoded = decode(*value, record); !decoded) return std::unexpected(std::move(decoded.error()));
  return record;
}

}  // namespace comms_adapter::dingtalk::json_record
