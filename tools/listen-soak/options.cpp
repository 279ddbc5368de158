#include "options.hpp"

#include <charconv>
#include <random>
#include <string_view>

namespace listen_soak {
namespace {

template <class Number>
bool read_number(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size() && !text.empty();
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
