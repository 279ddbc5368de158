/*
 * Turns JSON text into a tree under stricter rules than the library's own, then helps callers take
 * typed values out of it with readable errors. parse refuses duplicate keys and deep nesting, the
 * decode overloads convert one value each, and Fields walks a record written either as an object,
 * looked up by key, or as an array, looked up by position. Callers must therefore ask Fields for
 * its members in their array order. Once an error is stored, next yields nullptr, and finish,
 * called last, returns that error.
 */
#include "comms_adapter/dingtalk/json_record.hpp"

#include <limits>
#include <set>

namespace comms_adapter::dingtalk::json_record {

namespace {

// Thrown out of the parser callback to abandon the parse at once, and caught again in parse. Being
// unrelated to Json::exception, it gets a message of its own.
struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

// nlohmann's texts start with "[json.exception.parse_error.101] "; the tag means nothing to a reader.
std::string without_exception_tag(std::string_view what) {
  if (what.starts_with('[')) {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    // The library stores negative and non-negative integers as different types; the error text
    // treats both as one.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

}  // namespace

std::expected<Json, std::string> parse(std::string_view text) {
  // One set of keys per object being read, innermost last.
  std::vector<std::set<std::string>> open_objects;
  const Json::parser_callback_t strict_rules = [&open_objects](int depth, Json::parse_event_t event, Json& parsed) {
    // `depth` counts the containers around this one.
    const bool too_deep = static_cast<std::size_t>(depth) >= MAX_NESTING;
    switch (event) {
      case Json::parse_event_t::object_start:
        // The outermost container has depth 0, so with a limit of 3 the depths 0, 1 and 2 pass and
        // a fourth level is refused as it opens, before its contents are read.
        if (too_deep) throw TooDeep{};
        // Paired with the pop at object_end. Arrays push nothing because they have no keys, so the
        // last set belongs to the object whose key is being read.
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        if (too_deep) throw TooDeep{};
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // Keys are compared within one object: {"a":{"a":1}} passes and {"a":1,"a":2} is refused.
        // The library alone would accept the second text.
        if (!open_objects.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey{parsed.get<std::string>()};
        }
        break;
      default:
        break;
    }
    // Returning false would drop the value from the resulting tree.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), strict_rules);
  } catch (const DuplicateKey& duplicate) {
    // The key as JSON writes it, without its quotes: a control character in it stays escaped, so
    // the error is one line.
    const std::string key = Json(duplicate.key).dump(-1, ' ', false, Json::error_handler_t::replace);
    return std::unexpected("duplicate field `" + key.substr(1, key.size() - 2) + "`");
  } catch (const TooDeep&) {
    return std::unexpected("nested more than " + std::to_string(MAX_NESTING) + " levels deep");
  } catch (const Json::exception& error) {
    return std::unexpected(without_exception_tag(error.what()));
  }
}

// A number where text is wanted gives "invalid type: integer, expected a string".
std::string type_error(const Json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

// On refusal `out` keeps its former value; the integer and boolean overloads behave the same way.
std::expected<void, std::string> decode(const Json& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(type_error(value, "a string"));
  out = value.get_ref<const std::string&>();
  return {};
}

std::expected<void, std::string> decode(const Json& value, std::int64_t& out) {
  // is_number_integer is true for unsigned values too, hence the second test. A parsed -5 takes
  // this branch and a parsed 5 the next one.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return {};
  }
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more is refused, since the cast below would turn it
    // negative.
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected("invalid value: integer `" + std::to_string(unsigned_value) +
                             "`, expected a signed 64-bit integer");
    }
    out = static_cast<std::int64_t>(unsigned_value);
    return {};
  }
  // Floats end up here even when they are whole, so 1.0 is not taken as 1.
  return std::unexpected(type_error(value, "a signed 64-bit integer"));
}

std::expected<void, std::string> decode(const Json& value, bool& out) {
  if (!value.is_boolean()) return std::unexpected(type_error(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

// Accepts any value, null included, and copies it with everything beneath it.
std::expected<void, std::string> decode(const Json& value, Json& out) {
  out = value;
  return {};
}

Fields::Fields(const Json& value, std::string_view what) : value_(value) {
  if (!value.is_object() && !value.is_array()) error_ = type_error(value, what);
}

const Json* Fields::next(std::string_view key, Presence presence) {
  // Counts every call, even after an error or for an object, because the count is both the array
  // index and the length limit in finish.
  const std::size_t index = position_++;
  if (!error_.empty()) return nullptr;
  const Json* found = nullptr;
  if (value_.is_array()) {
    if (index < value_.size()) found = &value_[index];
  } else if (const auto it = value_.find(key); it != value_.end()) {
    // A key whose value is null counts as found, so the caller receives a pointer to a null value,
    // not nullptr.
    found = &*it;
  }
  if (found == nullptr && presence == Presence::Required) error_ = "missing field `" + std::string(key) + "`";
  return found;
}

// Replaces any stored error. Passing on the error of an inner record builds a path, such as "field
// `a`: field `b`: ...".
void Fields::fail_at(std::string_view key, const std::string& error) {
  error_ = "field `" + std::string(key) + "`: " + error;
}

std::expected<void, std::string> Fields::finish() const {
  if (!error_.empty()) return std::unexpected(error_);
  // Valid only after the last next call, when position_ equals the number of known fields. Three
  // values for two fields give "invalid length 3, expected at most 2 values"; unknown keys of an
  // object are ignored.
  if (value_.is_array() && value_.size() > position_) {
    return std::unexpected("invalid length " + std::to_string(value_.size()) + ", expected at most " +
                           std::to_string(position_) + " values");
  }
  return {};
}

}  // namespace comms_adapter::dingtalk::json_record
