#include "message_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvel_core/text.hpp"

namespace corvel_dingtalk {

std::expected<std::string, std::string> message_text(const std::string& argument) {
  if (argument != "-") return argument;
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::string("reading standard input: ") + std::strerror(errno));
    if (got == 0) break;
    // Stops as soon as the limit is passed: an endless stream costs no more memory than that.
    if (text.size() + static_cast<std::size_t>(got) > STANDARD_INPUT_LIMIT) {
      return std::unexpected("standard input holds more than 1 MiB; send it as a file");
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (text.empty()) return std::unexpected("standard input is empty: nothing to send");
  if (!corvel_core::text::is_valid_utf8(text)) return std::unexpected("standard input is not valid UTF-8");
  return text;
}

std::string joined_words(std::vector<std::string>::const_iterator first,
                         std::vector<std::string>::const_iterator last) {
  std::string text;
  for (auto word = first; word != last; ++word) text += (text.empty() ? "" : " ") + *word;
  return text;
}

std::string unquoted_text_refusal(std::string_view verb, const std::vector<std::string>& words) {
  const std::string name(verb);
  return name + ": the text is more than one argument — quote it as one: corvel-dingtalk " + name + " " + words[0] +
         " " + corvel_core::text::quoted(joined_words(words.begin() + 1, words.end()));
}

}  // namespace corvel_dingtalk
