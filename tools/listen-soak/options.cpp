#include "options.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string_view>
#include <type_traits>

namespace listen_soak {
namespace {

template <class Number>
bool read_number(std::string_view text, Number& value) {
  if constexpr (std::is_floating_point_v<Number>) {
    // libc++ 16 (macOS's) has from_chars for integers only. strtod reads the same decimal forms,
    // and hexadecimal ones, and some refused here: leading blanks, infinities, NaN.
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    value = static_cast<Number>(std::strtod(copy.c_str(), &end));
    return errno == 0 && !copy.empty() && !std::isspace(static_cast<unsigned char>(copy[0])) &&
           end == copy.c_str() + copy.size() && std::isfinite(value);
  } else {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && !text.empty();
  }
}

}  // namespace

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options options;
  options.seed = std::random_device{}();
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    if (auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::unexpected(name + " needs a value");
    }
    bool good = false;
    if (name == "--seconds") {
      good = read_number(value, options.seconds) && options.seconds > 0;
    } else if (name == "--rate") {
      good = read_number(value, options.rate) && options.rate > 0 && options.rate <= 1000;
    } else if (name == "--seed") {
      good = read_number(value, options.seed);
    } else {
      return std::unexpected("unknown option " + name);
    }
    if (!good) return std::unexpected("bad value for " + name + ": " + value);
  }
  return options;
}

}  // namespace listen_soak
